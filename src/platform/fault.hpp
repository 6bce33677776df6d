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

}  // namespace cairnlight::platform::fault
