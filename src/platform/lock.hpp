// An advisory lock on a file, held across every process of the user for as long as the object
// lives.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace cairnlight::platform {

class FileLock {
 public:
  // Creates `file` (0600, never through a link) and locks it without waiting: nothing when
  // another holder has it, the system error text when it cannot be tried.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(
      const std::filesystem::path& file);
  // Same, but waits for the lock while another holder has it.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& file);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace cairnlight::platform
