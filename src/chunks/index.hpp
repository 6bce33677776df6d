// The index of a published build: for every file it leaves, its contained name, size, CRC-32 and
// SHA-256, and its chunks in order, each as the SHA-256 of its bytes and its length.
//
// On the host it is JSON compressed with zstd:
//   {"format":1,"version":"1.2","files":[{"name":"data/pak0.pk3","size":N,"crc32":N,
//     "sha256":"<hex>","chunks":[["<hex>",LEN],...]},...]}
// Reading it checks everything a launcher relies on: the caps below, hashes of 64 lower-case hex
// digits, chunk lengths between 1 and kMaxChunk that add up to the file's size, each but a file's
// last at least kMinChunk (as the chunker cuts; so no more chunks than the file's bytes allow),
// names the unpack keeps (contained, not a directory), no name twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"

namespace cairnlight::chunks {

inline constexpr int kIndexFormat = 1;
// Caps on an index as fetched (compressed) and decoded: a larger one is refused unread.
inline constexpr std::size_t kMaxIndexSize = std::size_t(64) << 20;
inline constexpr std::size_t kMaxDecodedIndexSize = std::size_t(512) << 20;

struct ChunkRef {
  platform::Sha256Digest hash{};
  std::uint32_t size = 0;

  bool operator==(const ChunkRef&) const = default;
};

struct IndexFile {
  std::string name;  // contained path, as the install manifest names it
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  platform::Sha256Digest sha256{};
  std::vector<ChunkRef> chunks;

  bool operator==(const IndexFile&) const = default;
};

struct BuildIndex {
  std::string version;
  std::vector<IndexFile> files;

  bool operator==(const BuildIndex&) const = default;
};

// The index as it lies on the host.
std::expected<std::vector<std::uint8_t>, std::string> encode_index(const BuildIndex& index);
// The index from the host's bytes, checked; a failure names what is wrong.
std::expected<BuildIndex, std::string> decode_index(std::span<const std::uint8_t> bytes);

// Chunk list of `bytes`: cut by the chunker, each hashed.
std::vector<ChunkRef> chunk_refs(std::span<const std::uint8_t> bytes);

}  // namespace cairnlight::chunks
