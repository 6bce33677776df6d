// The crash mode of the fault seam (platform/fault.hpp), as platform/sys.cpp calls it: which file
// holds writes not yet flushed, and the power going off at a flush or rename point.
#pragma once

#include <atomic>
#include <cstdint>

namespace cairnlight::platform::crash {

extern std::atomic<bool> g_armed;

inline bool armed() {
  return g_armed.load(std::memory_order_relaxed);
}

// Around a write through `fd` (write, pwrite, ftruncate): the file's size before it is what it
// holds on the disk, unless it was flushed or tracked before. Holds a lock until after_write, so
// that no write lands after the crash has dropped what was unflushed.
void before_write(int fd);
void after_write();
// A file opened with creation or truncation: what it holds now is all it holds on the disk.
void opened(int fd);
// A flush or rename point: the power goes off here when it is the armed one (the call is not
// made and the process ends).
void point();
// After a successful flush of `fd` (a file or a directory), or of the whole file system.
void flushed(int fd);
void flushed_all();
// A file whose writer flushes it by calls the seam does not see: never dropped.
void exempt(int fd);

}  // namespace cairnlight::platform::crash
