// An owned file descriptor, and writing a whole buffer to one.
#pragma once

#include <expected>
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

// Writes every byte, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::span<const char> bytes);

}  // namespace cairnlight::platform
