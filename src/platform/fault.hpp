// A test seam: makes one of the next file-system calls of platform/sys.hpp fail, so that tests can
// show an operation loses nothing whichever of its calls fails. Costs one atomic increment per
// call when unused.
#pragma once

#include <cstdint>

namespace cairnlight::platform::fault {

// The `n`th wrapped call from now (counting from 1) fails with `error`; only that one.
void fail_call(std::uint64_t n, int error);
// No call fails any more.
void clear();
// The wrapped calls made since the last fail_call or clear.
std::uint64_t calls();
// Whether the armed failure has happened.
bool triggered();

// The crash mode, as SQLite's crash tests cut the power: the `n`th flush or rename point from now
// (a flush of a file, a directory or the file system, or a rename; counting from 1; 0: none) is
// where the power goes off. That call is not made, every write the disk may not have is dropped
// (each file keeps the size it had when last flushed, or when it was first written or created
// since this call: a file created and never flushed is empty), and the process ends at once with
// status kCrashExit. Names (creations, renames, removals) are taken to have reached the disk in the
// order they were made, as a journalling file system keeps them. For a child process.
inline constexpr int kCrashExit = 86;
void crash_at(std::uint64_t n);
// The flush and rename points passed since crash_at.
std::uint64_t crash_points();
// The power goes off now (after a run that ended, say), as at an armed point; the process ends
// with `status`.
[[noreturn]] void crash_now(int status = kCrashExit);

}  // namespace cairnlight::platform::fault
