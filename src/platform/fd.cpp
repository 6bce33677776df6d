/*
 * Wraps descriptor system calls so that callers get owned handles, byte counts and error text
 * instead of raw return codes. The loops that move whole buffers restart after a signal and carry
 * on after a short transfer. Writes go through the sys wrappers, while reads, opens and closes
 * call the system directly. Error text is built right after the failing call, before another can
 * change errno.
 */
#include "platform/fd.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/error.hpp"
#include "platform/sys.hpp"

namespace cairnlight::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> UniqueFd::close() {
  // Emptied before closing, so the destructor cannot close the same number again, even when this
  // close fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_system_error_text());
  return {};
}

UniqueFd open_to_read(const std::filesystem::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

UniqueFd duplicate(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + total, out.size() - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_system_error_text());
    if (got == 0) break;
    // With 10 bytes wanted at offset 100 and 6 read, the next pass asks for 4 at 106.
    total += static_cast<std::size_t>(got);
  }
  return total;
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
    // content never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and 90
    // held, 10 more fit and 11 give nothing.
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
    // A zero return sets no errno and makes no progress, so retrying could loop forever.
    if (written == 0) return std::unexpected("write zero");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> write_all_at(int fd, std::span<const char> bytes,
                                              std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written =
        sys::pwrite(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30), off_t(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error_text());
    }
    if (written == 0) return std::unexpected("write zero");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += std::uint64_t(written);
  }
  return {};
}

long read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got < 0 && errno == EINTR) continue;
    return long(got);
  }
}

void advise_sequential(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::expected<void, std::string> reserve(int fd, std::uint64_t size) {
  // posix_fallocate returns its error number and leaves errno unset, hence system_error_text on
  // the result.
  if (int error = ::posix_fallocate(fd, 0, off_t(size)); error != 0)
    return std::unexpected(system_error_text(error));
  return {};
}

std::expected<SharedMapping, std::string> SharedMapping::map(int fd, std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // mmap signals failure with MAP_FAILED, not null; a size of 0 fails here too.
  if (map == MAP_FAILED) return std::unexpected(last_system_error_text());
  return SharedMapping(static_cast<std::uint8_t*>(map), size);
}

SharedMapping::~SharedMapping() {
  // Null after a move, so only the last holder unmaps.
  if (data_) ::munmap(data_, size_);
}

}  // namespace cairnlight::platform
