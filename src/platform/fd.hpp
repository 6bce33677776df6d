// An owned file descriptor, and writing a whole buffer to one.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace cairnlight::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Closes now so that a failing close (deferred write errors) can be reported.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Everything left to read from `fd`, retrying interruptions; nothing when a read fails or more
// than `max_bytes` arrive.
std::optional<std::string> read_all(
    int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes every byte, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::span<const char> bytes);

}  // namespace cairnlight::platform
