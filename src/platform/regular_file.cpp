#include "platform/regular_file.hpp"

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace cairnlight::platform {
namespace {

FileError last_error() {
  return FileError{errno, last_system_error_text()};
}

}  // namespace

std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileError{0, "not a regular file"});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_error());
  return fd;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& file,
                                                        std::uint64_t limit) {
  auto fd = open_regular_file(file);
  if (!fd) return std::unexpected(fd.error());
  auto too_large = [&] {
    return std::unexpected(FileError{0, "larger than " + std::to_string(limit) + " bytes"});
  };
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string text;
  char buffer[16384];
  for (;;) {
    auto got = read_at(fd->get(), text.size(), buffer);
    if (!got) return std::unexpected(FileError{EIO, got.error()});
    if (*got == 0) break;
    // The file may grow after the size check.
    if (text.size() + *got > limit) return too_large();
    text.append(buffer, *got);
  }
  return text;
}

std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + total, out.size() - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_system_error_text());
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

namespace {

// Writes `bytes` to a new file beside `file` and hands it to `place` (a rename), removing it
// when anything fails.
std::expected<void, std::string> write_beside(
    const std::filesystem::path& file, std::string_view bytes, unsigned mode,
    const std::function<int(const char* temp, const char* target)>& place) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ".tmp-XXXXXX").string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return std::unexpected(last_system_error_text());
  auto written = [&]() -> std::expected<void, std::string> {
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_system_error_text());
    if (auto ok = write_all(fd.get(), bytes); !ok) return ok;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_system_error_text());
    if (auto ok = fd.close(); !ok) return ok;
    if (place(temp.c_str(), file.c_str()) != 0) return std::unexpected(last_system_error_text());
    return {};
  }();
  if (!written) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return written;
  }
  sync_directory(dir);
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view bytes, unsigned mode) {
  return write_beside(file, bytes, mode, ::rename);
}

std::expected<bool, std::string> create_file(const std::filesystem::path& file,
                                             std::string_view bytes, unsigned mode) {
  auto created = write_beside(file, bytes, mode, [](const char* temp, const char* target) {
    return ::renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE);
  });
  if (!created && errno == EEXIST) return false;
  if (!created) return std::unexpected(created.error());
  return true;
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace cairnlight::platform
