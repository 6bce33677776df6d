#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cairnlight::platform {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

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

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (deferred write errors) can be reported.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view bytes, FileAccess access) {
  const bool owner_only = access == FileAccess::kOwnerOnly;
  // Token files are never written through a symbolic link, and their permissions are narrowed
  // before the old content is dropped and the new one written.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (owner_only) flags |= O_NOFOLLOW;
  else flags |= O_TRUNC;
  FileDescriptor fd(::open(file.c_str(), flags, owner_only ? 0600 : 0666));
  if (fd.get() < 0) return std::unexpected(last_system_error_text());
  if (owner_only && (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0))
    return std::unexpected(last_system_error_text());

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error_text());
    }
    if (written == 0) return std::unexpected("write zero");
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (!fd.close()) return std::unexpected(last_system_error_text());
  return {};
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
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

}  // namespace cairnlight::platform
