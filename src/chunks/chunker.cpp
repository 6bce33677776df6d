// The cut rule, FastCDC's normalized chunking over a gear hash:
//   - the hash of a chunk is h = (h << 1) + kGear[byte] over its bytes from its start; after 64
//     bytes every earlier byte has been shifted out, so h depends on the last 64 bytes only;
//   - no cut before kMinChunk bytes; from there up to kNormalPoint a cut needs the top
//     kHardBits bits of h clear, after it only the top kEasyBits bits (so lengths cluster near
//     the average rather than spreading out geometrically); at kMaxChunk the chunk is cut anyway.
//   - kGear is 256 values of splitmix64 from the seed kGearSeed.
// Because h at a length of kMinChunk or more depends only on the last 64 bytes, hashing starts
// 64 bytes before kMinChunk: the first three quarters of a minimum chunk are skipped unread.
#include "chunks/chunker.hpp"

#include <algorithm>
#include <array>

namespace cairnlight::chunks {

namespace {

constexpr std::uint64_t kGearSeed = 0x436169726e6c6967;  // "Cairnlig"
constexpr std::size_t kNormalPoint = kAvgChunk - kMinChunk;
constexpr int kHardBits = 18;
constexpr int kEasyBits = 14;
constexpr std::uint64_t kHardMask = ~std::uint64_t(0) << (64 - kHardBits);
constexpr std::uint64_t kEasyMask = ~std::uint64_t(0) << (64 - kEasyBits);
constexpr std::size_t kWindow = 64;  // bytes that still count in h
constexpr std::size_t kHashFrom = kMinChunk - kWindow;

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = kGearSeed;
  for (auto& value : gear) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return gear;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear();

}  // namespace

std::vector<std::size_t> Chunker::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::size_t> cuts;
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t h = hash_;
  std::size_t length = length_;
  while (i < n) {
    if (length < kHashFrom) {
      const std::size_t skip = std::min(n - i, kHashFrom - length);
      i += skip;
      length += skip;
      h = 0;
      continue;
    }
    if (length < kMinChunk - 1) {
      const std::size_t end = i + std::min(n - i, kMinChunk - 1 - length);
      length += end - i;
      for (; i < end; ++i) h = (h << 1) + kGear[p[i]];
      continue;
    }
    // Every byte from here on may end the chunk.
    const bool hard = length < kNormalPoint;
    const std::uint64_t mask = hard ? kHardMask : kEasyMask;
    const std::size_t room = (hard ? kNormalPoint : kMaxChunk) - length;
    const std::size_t end = i + std::min(n - i, room);
    const std::size_t start = i;
    bool cut = false;
    while (i < end) {
      h = (h << 1) + kGear[p[i++]];
      if ((h & mask) == 0) {
        cut = true;
        break;
      }
    }
    length += i - start;
    if (cut || length == kMaxChunk) {
      cuts.push_back(length);
      length = 0;
      h = 0;
    }
  }
  hash_ = h;
  length_ = length;
  return cuts;
}

std::size_t Chunker::finish() {
  const std::size_t rest = length_;
  hash_ = 0;
  length_ = 0;
  return rest;
}

std::vector<std::size_t> chunk_lengths(std::span<const std::uint8_t> bytes) {
  Chunker chunker;
  auto lengths = chunker.feed(bytes);
  if (const std::size_t rest = chunker.finish()) lengths.push_back(rest);
  return lengths;
}

}  // namespace cairnlight::chunks
