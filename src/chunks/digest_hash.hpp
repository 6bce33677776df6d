// The hash a launcher's tables of chunks are keyed with. The digests come from a host's index
// before any chunk is fetched, so they are chosen by whoever wrote the index: hashing a fixed part
// of them (as their first bytes) lets an index of digests that share that part put every chunk in
// one bucket, and each lookup then walks them all. Every byte is mixed in, after a key drawn at
// random once per process, so no index can know which digests collide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sha256.hpp"

namespace cairnlight::chunks {

struct DigestHash {
  std::size_t operator()(const platform::Sha256Digest& digest) const noexcept;
};

}  // namespace cairnlight::chunks
