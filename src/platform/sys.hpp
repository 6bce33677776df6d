// The file-system calls that change what is on disk, as the launcher makes them: the plain POSIX
// calls, each of which a test can make fail (see platform/fault.hpp). Reads and status queries
// are not wrapped: a failing one changes nothing that a later run must recover from.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace cairnlight::platform::sys {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir, const char* path, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* bytes, std::size_t count);
ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t at);
int ftruncate(int fd, off_t size);
int fsync(int fd);
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir, const char* path, mode_t mode);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
// renameat that fails with EEXIST rather than replace what has the name `to`.
int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to);
int unlinkat(int dir, const char* path, int flags);
int unlink(const char* path);
int fchmod(int fd, mode_t mode);

// The machine's physical memory in bytes (not a call that changes the disk: never failed by the
// seam); 0 when it cannot be told.
std::uint64_t physical_memory();

}  // namespace cairnlight::platform::sys
