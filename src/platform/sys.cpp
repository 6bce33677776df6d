#include "platform/sys.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault.hpp"

namespace cairnlight::platform {

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_fail_at{0};  // 0: nothing armed
std::atomic<int> g_error{0};
std::atomic<bool> g_triggered{false};

// Whether this call is the one armed to fail; sets errno when it is.
bool injected() {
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

int open(const char* path, int flags, mode_t mode) {
  return injected() ? -1 : ::open(path, flags, mode);
}
int openat(int dir, const char* path, int flags, mode_t mode) {
  return injected() ? -1 : ::openat(dir, path, flags, mode);
}
ssize_t write(int fd, const void* bytes, std::size_t count) {
  return injected() ? -1 : ::write(fd, bytes, count);
}
ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t at) {
  return injected() ? -1 : ::pwrite(fd, bytes, count, at);
}
int ftruncate(int fd, off_t size) {
  return injected() ? -1 : ::ftruncate(fd, size);
}
int fsync(int fd) {
  return injected() ? -1 : ::fsync(fd);
}
int mkdir(const char* path, mode_t mode) {
  return injected() ? -1 : ::mkdir(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  return injected() ? -1 : ::mkdirat(dir, path, mode);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return injected() ? -1 : ::renameat(from_dir, from, to_dir, to);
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

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
}

}  // namespace sys

}  // namespace cairnlight::platform
