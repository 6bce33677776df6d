#include "platform/crash_mode.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault.hpp"

namespace cairnlight::platform {

namespace crash {

std::atomic<bool> g_armed{false};

namespace {

// A file with writes the disk may not have: a descriptor of its own (the caller's may be closed
// by the time the power goes off) and the size it has on the disk.
struct Unflushed {
  int fd = -1;
  std::uint64_t durable = 0;
  bool written = false;  // through the seam, since it was last flushed or first seen
  bool exempt = false;   // flushed by its writer where the seam does not see it
};

std::mutex g_mutex;
std::map<std::pair<dev_t, ino_t>, Unflushed> g_files;
std::uint64_t g_points = 0;
std::uint64_t g_crash_at = 0;  // 0: never at a point

Unflushed* track(int fd, std::uint64_t durable_size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  if (auto it = g_files.find(key); it != g_files.end()) return &it->second;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return &g_files.emplace(key, Unflushed{own, durable_size}).first->second;
}

void mark_durable(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  auto it = g_files.find({info.st_dev, info.st_ino});
  if (it != g_files.end()) it->second.durable = std::uint64_t(info.st_size);
}

[[noreturn]] void power_off(int status) {
  // Every file as the disk has it; names stay as they were made.
  for (const auto& [key, file] : g_files) {
    // The journal has the file's times as they were last set; only its bytes are lost.
    struct stat info {};
    if (!file.written || file.exempt || ::fstat(file.fd, &info) != 0 ||
        std::uint64_t(info.st_size) == file.durable)
      continue;
    if (::ftruncate(file.fd, off_t(file.durable)) != 0) continue;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::futimens(file.fd, times);
  }
  ::_exit(status);
}

}  // namespace

void before_write(int fd) {
  g_mutex.lock();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (Unflushed* file = track(fd, std::uint64_t(info.st_size))) file->written = true;
}

void after_write() {
  g_mutex.unlock();
}

void opened(int fd) {
  std::lock_guard lock(g_mutex);
  struct stat info {};
  if (::fstat(fd, &info) == 0) (void)track(fd, std::uint64_t(info.st_size));
}

void point() {
  std::lock_guard lock(g_mutex);
  if (++g_points == g_crash_at) power_off(fault::kCrashExit);
}

void flushed(int fd) {
  std::lock_guard lock(g_mutex);
  mark_durable(fd);
}

void exempt(int fd) {
  std::lock_guard lock(g_mutex);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (Unflushed* file = track(fd, std::uint64_t(info.st_size))) file->exempt = true;
}

void flushed_all() {
  std::lock_guard lock(g_mutex);
  for (auto& [key, file] : g_files) {
    struct stat info {};
    if (::fstat(file.fd, &info) == 0) file.durable = std::uint64_t(info.st_size);
  }
}

}  // namespace crash

namespace fault {

void crash_at(std::uint64_t n) {
  std::lock_guard lock(crash::g_mutex);
  for (const auto& [key, file] : crash::g_files) ::close(file.fd);
  crash::g_files.clear();
  crash::g_points = 0;
  crash::g_crash_at = n;
  crash::g_armed.store(true);
}

std::uint64_t crash_points() {
  std::lock_guard lock(crash::g_mutex);
  return crash::g_points;
}

void crash_now(int status) {
  crash::g_mutex.lock();
  crash::power_off(status);
}

}  // namespace fault

}  // namespace cairnlight::platform
