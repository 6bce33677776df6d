/*
 * Routes disk-changing system calls through two test hooks on their way to the kernel. Each
 * wrapper first asks injected(), which numbers the call and may fail it with -1 and a chosen
 * errno; a call failed this way reaches neither the system nor the crash mode's bookkeeping.
 * Opens, writes and flushes that go ahead then report to the crash mode while it is armed. The
 * counters are process-wide, so calls from different threads share one numbering.
 */
#include "platform/sys.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash_mode.hpp"
#include "platform/fault.hpp"

namespace cairnlight::platform {

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_fail_at{0};  // 0: nothing armed
std::atomic<int> g_error{0};
std::atomic<bool> g_triggered{false};

// Whether this call is the one armed to fail; sets errno when it is.
bool injected() {
  // Numbering starts at 1, so a g_fail_at of 0 matches no call. The count moves on past the armed
  // number, so one arming fails one call: with 3 armed, calls 1 and 2 go through, 3 fails and 4
  // goes through.
  const std::uint64_t call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (call != g_fail_at.load(std::memory_order_relaxed)) return false;
  g_triggered.store(true, std::memory_order_relaxed);
  errno = g_error.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace fault {

void fail_call(std::uint64_t n, int error) {
  g_error.store(error);
  g_triggered.store(false);
  g_calls.store(0);
  // Armed last, with the count back at 0 and the error in place; armed sooner, a call on another
  // thread could match the old count or take the old errno.
  g_fail_at.store(n);
}

void clear() {
  g_fail_at.store(0);
  g_calls.store(0);
  g_triggered.store(false);
}

std::uint64_t calls() {
  return g_calls.load();
}

bool triggered() {
  return g_triggered.load();
}

}  // namespace fault

namespace sys {

namespace {

// In the crash mode: a file opened to be created or emptied holds nothing the disk has not.
int opened(int fd, int flags) {
  if (fd >= 0 && crash::armed() && (flags & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0)
    crash::opened(fd);
  return fd;
}

// A write through `fd`, in the crash mode tracked as one the disk may not have yet.
template <typename Write>
auto tracked_write(int fd, Write write) {
  if (!crash::armed()) return write();
  crash::before_write(fd);
  auto result = write();
  crash::after_write();
  return result;
}

// A flush of `fd` (-1: of the file system), in the crash mode a point where the power may go off.
template <typename Flush>
int flush_point(int fd, Flush flush) {
  if (crash::armed()) crash::point();
  const int result = flush();
  // Only a successful flush is reported. A negative `fd` means syncfs here: fsync on a negative
  // descriptor fails, so it does not get this far.
  if (result == 0 && crash::armed()) fd < 0 ? crash::flushed_all() : crash::flushed(fd);
  return result;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  return injected() ? -1 : opened(::open(path, flags, mode), flags);
}
int openat(int dir, const char* path, int flags, mode_t mode) {
  return injected() ? -1 : opened(::openat(dir, path, flags, mode), flags);
}
ssize_t write(int fd, const void* bytes, std::size_t count) {
  return injected() ? -1 : tracked_write(fd, [&] { return ::write(fd, bytes, count); });
}
ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t at) {
  return injected() ? -1 : tracked_write(fd, [&] { return ::pwrite(fd, bytes, count, at); });
}
int ftruncate(int fd, off_t size) {
  return injected() ? -1 : tracked_write(fd, [&] { return ::ftruncate(fd, size); });
}
int fsync(int fd) {
  return injected() ? -1 : flush_point(fd, [&] { return ::fsync(fd); });
}
int syncfs(int fd) {
  return injected() ? -1 : flush_point(-1, [&] { return ::syncfs(fd); });
}
int mkdir(const char* path, mode_t mode) {
  return injected() ? -1 : ::mkdir(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  return injected() ? -1 : ::mkdirat(dir, path, mode);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (injected()) return -1;
  if (crash::armed()) crash::point();
  return ::renameat(from_dir, from, to_dir, to);
}
int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return injected() ? -1 : ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}
int unlinkat(int dir, const char* path, int flags) {
  return injected() ? -1 : ::unlinkat(dir, path, flags);
}
int unlink(const char* path) {
  return injected() ? -1 : ::unlink(path);
}
int fchmod(int fd, mode_t mode) {
  return injected() ? -1 : ::fchmod(fd, mode);
}

int open_own(const char* path, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's other end; the check on the opened
  // descriptor then turns the FIFO away.
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  // The flag was needed for the open alone, so it comes off again unless the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void flushes_itself(int fd) {
  if (fd >= 0 && crash::armed()) crash::exempt(fd);
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell. Widening before multiplying keeps the product from
  // overflowing a 32-bit long.
  return pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
}

}  // namespace sys

}  // namespace cairnlight::platform
