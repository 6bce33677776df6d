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
// Flushes the whole file system that holds `fd`.
int syncfs(int fd);
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir, const char* path, mode_t mode);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
// renameat that fails with EEXIST rather than replace what has the name `to`.
int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to);
int unlinkat(int dir, const char* path, int flags);
int unlink(const char* path);
int fchmod(int fd, mode_t mode);

// As open, for a file of the launcher's own that a library opens (SQLite's database, its journal
// and their directory): never through a link at the name, never waiting on a FIFO, and only a
// regular file or a directory; anything else fails with EINVAL.
int open_own(const char* path, int flags, mode_t mode);

// `fd` is written by a library that flushes it itself, by calls the seam does not see (SQLite's
// database and journal): the crash mode of platform/fault.hpp never drops its writes.
void flushes_itself(int fd);

// The machine's physical memory in bytes (not a call that changes the disk: never failed by the
// seam); 0 when it cannot be told.
std::uint64_t physical_memory();

}  // namespace cairnlight::platform::sys
