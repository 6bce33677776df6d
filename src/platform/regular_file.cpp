#include "platform/regular_file.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace cairnlight::platform {
namespace {

FileError last_file_error() {
  return FileError{errno, last_system_error_text()};
}

}  // namespace

std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(last_file_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_file_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileError{0, "not a regular file"});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_file_error());
  return fd;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& file,
                                                        std::uint64_t limit) {
  return read_small_file(file, limit, /*follow_links=*/true);
}

namespace {

// Writes `bytes` to a new file of a name of its own beside `file` and renames it to `file`
// (never over one with `no_replace`); the directory is flushed after, its failure ignored.
std::expected<void, Error> write_beside(const std::filesystem::path& file, std::string_view bytes,
                                        unsigned mode, bool no_replace) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(last_error());
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  const std::string name = file.filename().string();
  for (int attempt = 0;; ++attempt) {
    std::string temp = ".tmp-";
    for (int i = 0; i < 6; ++i) temp += kLetters[random() % (sizeof kLetters - 1)];
    auto written = write_and_rename_at(dir_fd.get(), temp, name, bytes, mode,
                                       /*exact_mode=*/true, no_replace);
    // The temporary name was taken (a failed rename leaves no temporary file): another one.
    if (!written && written.error().kind == ErrorKind::kExists && attempt < 100 &&
        platform::exists(dir / temp))
      continue;
    if (written) ::fsync(dir_fd.get());
    return written;
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view bytes, unsigned mode) {
  auto written = write_beside(file, bytes, mode, /*no_replace=*/false);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

std::expected<bool, std::string> write_file_once(const std::filesystem::path& file,
                                                 std::string_view bytes, unsigned mode) {
  auto created = write_beside(file, bytes, mode, /*no_replace=*/true);
  if (!created && created.error().kind == ErrorKind::kExists) return false;
  if (!created) return std::unexpected(std::move(created.error().message));
  return true;
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace cairnlight::platform
