#include "platform/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cairnlight::platform {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string last_system_error_text() {
  return system_error_text(errno);
}

std::expected<void, std::string> create_directories(const std::filesystem::path& dir) {
  // Component by component, so that a file in the way reports "File exists" as mkdir does.
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0777) == 0) continue;
    int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(system_error_text(error));
  }
  return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view bytes, FileAccess access) {
  const bool owner_only = access == FileAccess::kOwnerOnly;
  // Never written through a symbolic link at the path. Token files have their permissions
  // narrowed before the old content is dropped and the new one written.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (!owner_only) flags |= O_TRUNC;
  UniqueFd fd(::open(file.c_str(), flags, owner_only ? 0600 : 0666));
  if (fd.get() < 0) return std::unexpected(last_system_error_text());
  if (owner_only && (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0))
    return std::unexpected(last_system_error_text());

  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::optional<std::string> read_own_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing
  // for the regular file read below.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      std::uint64_t(info.st_size) > max_bytes)
    return std::nullopt;
  std::string content;
  content.reserve(std::size_t(info.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    // Grown past the cap since fstat.
    if (std::size_t(got) > max_bytes - content.size()) return std::nullopt;
    content.append(buffer, std::size_t(got));
  }
  return content;
}

bool exists(const std::filesystem::path& file) {
  struct stat info;
  return ::stat(file.c_str(), &info) == 0;
}

std::expected<void, std::string> make_executable(const std::filesystem::path& file) {
  struct stat info;
  if (::stat(file.c_str(), &info) != 0 || ::chmod(file.c_str(), (info.st_mode & 07777) | 0111) != 0)
    return std::unexpected(last_system_error_text());
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& file) {
  struct stat info;
  if (::lstat(file.c_str(), &info) != 0) return {};
  if (::unlink(file.c_str()) != 0) return std::unexpected(last_system_error_text());
  return {};
}

std::expected<UniqueFd, RewriteOpenError> open_for_rewrite(const std::filesystem::path& file) {
  auto failed = [] { return std::unexpected(RewriteOpenError{last_system_error_text()}); };
  const auto refused = std::unexpected(RewriteOpenError{{}, true});
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    if (errno == ELOOP) return refused;
    return failed();
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return refused;
  if (info.st_nlink > 1) {
    // The data is shared with another name: truncating would destroy that name's content, so
    // this name gets a file of its own.
    fd.reset();
    if (::unlink(file.c_str()) != 0) return failed();
    fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return failed();
    return fd;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed();
  if (::ftruncate(fd.get(), 0) != 0) return failed();
  return fd;
}

}  // namespace cairnlight::platform
