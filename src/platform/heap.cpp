#include "platform/heap.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cairnlight::platform {

void prepare_heap() {
  constexpr std::size_t kStep = std::size_t(64) << 20;
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_MMAP_THRESHOLD, int(kStep / 2));  // the most the C library accepts
  (void)mallopt(M_TOP_PAD, int(kStep));
  (void)mallopt(M_TRIM_THRESHOLD, int(2 * kStep));
  // A block larger than what the heap has left grows it by the block and the pad at once; freed,
  // it stays in the heap. That growth is what is advised.
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* block = std::malloc(kHugePage);
  // Used, so that the compiler keeps the allocation.
  if (block) static_cast<volatile char*>(block)[0] = 0;
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(block);
  const std::uintptr_t first = (before + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = after & ~(kHugePage - 1);
  if (before == std::uintptr_t(-1) || after == std::uintptr_t(-1) || last <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace cairnlight::platform
