// Content-defined chunking: cut points found by a gear rolling hash over the bytes themselves, so
// an insertion or a deletion moves only the cut points near it and every chunk further on keeps
// its bytes, and with them its hash.
//
// The gear table and the masks are part of the store's format: a publisher and a launcher that
// cut differently would share no chunk. Changing them changes every chunk name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cairnlight::chunks {

inline constexpr std::size_t kMinChunk = 16 * 1024;
inline constexpr std::size_t kAvgChunk = 64 * 1024;
inline constexpr std::size_t kMaxChunk = 256 * 1024;

// Cuts a stream fed in pieces of any size into chunks: the same bytes give the same cuts however
// they are split up.
class Chunker {
 public:
  // Takes the next bytes; returns the lengths of the chunks they complete (the first one counted
  // from the end of the previous chunk), in order.
  std::vector<std::size_t> feed(std::span<const std::uint8_t> bytes);
  // The length of the last, incomplete chunk (0 when there is none); the chunker starts afresh.
  std::size_t finish();

 private:
  std::uint64_t hash_ = 0;
  std::size_t length_ = 0;  // of the chunk being cut
};

// The chunk lengths of `bytes` taken whole.
std::vector<std::size_t> chunk_lengths(std::span<const std::uint8_t> bytes);

}  // namespace cairnlight::chunks
