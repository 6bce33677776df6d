#include "platform/fd.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/sys.hpp"

namespace cairnlight::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_system_error_text());
  return {};
}

std::optional<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return content;
    if (std::size_t(got) > max_bytes - content.size()) return std::nullopt;
    content.append(buffer, std::size_t(got));
  }
}

std::expected<void, std::string> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    // One call writes at most about 2 GiB on Linux; ask for no more than that.
    const ssize_t written =
        sys::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error_text());
    }
    if (written == 0) return std::unexpected("write zero");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace cairnlight::platform
