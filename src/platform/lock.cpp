/*
 * Takes an exclusive flock on a file, creating it if needed, and moves the locked descriptor into
 * the FileLock it returns; until then a UniqueFd owns it, so an early return closes it.
 */
#include "platform/lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "platform/fs.hpp"

namespace cairnlight::platform {

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(
    const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_system_error_text());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds the lock, even one in this same process;
    // that is an answer, not an error.
    if (errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(last_system_error_text());
  }
  return FileLock(std::move(fd));
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_system_error_text());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_system_error_text());
  }
  return FileLock(std::move(fd));
}

}  // namespace cairnlight::platform
