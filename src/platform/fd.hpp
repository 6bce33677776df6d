// An owned file descriptor, and writing a whole buffer to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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
  // Gives up ownership: the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now so that a failing close (deferred write errors) can be reported.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Opens `file` for reading (links followed).
UniqueFd open_to_read(const std::filesystem::path& file);
// A second descriptor of the same open file, closed on exec.
UniqueFd duplicate(int fd);

// Up to out.size() bytes at `offset`; fewer only at the end of the file. Retries interruptions.
std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, std::span<char> out);

// Everything left to read from `fd`, retrying interruptions; nothing when a read fails or more
// than `max_bytes` arrive.
std::optional<std::string> read_all(
    int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes every byte, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::span<const char> bytes);
// write_all at `offset`, leaving the file position alone.
std::expected<void, std::string> write_all_at(int fd, std::span<const char> bytes,
                                              std::uint64_t offset);

// One read of up to `out.size()` bytes, retrying interruptions: the count, 0 at the end, -1 with
// errno set on failure.
long read_some(int fd, std::span<char> out);

// Tells the kernel `fd` is read once from start to end (larger read-ahead); advice only.
void advise_sequential(int fd);

// Reserves the blocks of the first `size` bytes of `fd`, so that a full disk is an error here and
// not a fault later while writing through a mapping.
std::expected<void, std::string> reserve(int fd, std::uint64_t size);

// The first `size` bytes of `fd` mapped shared, read-write; unmapped when it goes.
class SharedMapping {
 public:
  static std::expected<SharedMapping, std::string> map(int fd, std::size_t size);
  SharedMapping(SharedMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SharedMapping& operator=(SharedMapping&&) = delete;
  SharedMapping(const SharedMapping&) = delete;
  ~SharedMapping();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  SharedMapping(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace cairnlight::platform
