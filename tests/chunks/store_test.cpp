/*
 * Checks where a chunk is stored and what it takes to read one back. A chunk is identified by the
 * SHA-256 of its uncompressed bytes; reading takes the stored frame, that hash and the size the
 * index gives, and yields bytes if all three agree. The refusals spoil one of the three while the
 * other two stay right.
 */
#include "chunks/store.hpp"

#include <gtest/gtest.h>

#include "chunks/chunker.hpp"
#include "test_bytes.hpp"

namespace cairnlight::chunks {
namespace {

using Bytes = std::vector<std::uint8_t>;

const platform::Sha256Digest kHash =
    *platform::sha256_from_hex("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");

TEST(ChunkStore, PathsAndUrls) {
  // The first four hex digits name the directory, which spreads the chunks over up to 65536 of
  // them.
  EXPECT_EQ(chunk_path(kHash),
            "chunks/abcd/abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789.zst");
  struct Case {
    const char* archive;
    const char* index;
    const char* chunk_dir;  // where the chunk's URL puts "chunks/"
  };
  // `chunks/` sits one level above the index's directory: from `builds/1.2/linux.zip.index`, `..`
  // leads to `builds/`, so versions stored beside 1.2 share their chunks.
  const Case cases[] = {
      {"https://cdn.example/builds/1.2/linux.zip?sig=x#y",
       "https://cdn.example/builds/1.2/linux.zip.index", "https://cdn.example/builds/"},
      {"http://h:8080/1.2/linux.zip", "http://h:8080/1.2/linux.zip.index", "http://h:8080/"},
      // ".." above the root stays at the root.
      {"http://h/linux.zip#frag", "http://h/linux.zip.index", "http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string index = index_url(c.archive);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(chunk_url(index, kHash), std::string(c.chunk_dir) + chunk_path(kHash));
  }
}

TEST(ChunkStore, CompressedChunkRoundTrip) {
  // Random bytes do not compress, so the first frame is larger than its content; the others cover
  // the minimum size and a chunk of one byte.
  for (const Bytes& bytes :
       {testing::random_bytes(kMaxChunk, 6), Bytes(kMinChunk, 'a'), Bytes{7}}) {
    const auto hash = platform::sha256(bytes);
    auto back = decompress_chunk(compress_chunk(bytes), hash, std::uint32_t(bytes.size()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(ChunkStore, DecompressRefusesWhatDoesNotMatch) {
  const Bytes bytes = testing::random_bytes(50000, 7);
  const auto hash = platform::sha256(bytes);
  const auto size = std::uint32_t(bytes.size());
  const Bytes stored = compress_chunk(bytes);
  Bytes two_frames = stored;
  const Bytes empty_frame = compress_chunk(Bytes{});
  // The second frame decodes to nothing, so the total stays at 50000 bytes.
  two_frames.insert(two_frames.end(), empty_frame.begin(), empty_frame.end());
  Bytes flipped = compress_chunk(Bytes(50000, 'z'));
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    Bytes stored;
    platform::Sha256Digest hash;
    std::uint32_t size;
    const char* message;
    const char* or_message = nullptr;  // another refusal that says the same
  };
  // The size must match exactly: 50000 bytes are too many for 49999 and too few for 50001. A size
  // above the maximum is refused as such, although the frame and hash are right.
  const Case cases[] = {
      {"another chunk's hash", stored, kHash, size, "does not match its hash"},
      {"more bytes than the index says", stored, hash, size - 1, "larger than 49999 bytes"},
      {"fewer bytes than the index says", stored, hash, size + 1, "has 50000 bytes, not 50001"},
      {"a size over the maximum", stored, hash, std::uint32_t(kMaxChunk + 1), "impossible size"},
      {"garbage", testing::random_bytes(1000, 8), hash, size, "not zstd data"},
      {"cut short", Bytes(stored.begin(), stored.end() - 10), hash, size, "does not decode"},
      // Whether zstd's own check or the hash catches it depends on where the damage falls.
      {"damaged inside", flipped, platform::sha256(Bytes(50000, 'z')), size, "does not decode",
       "does not match its hash"},
      {"trailing garbage",
       [&] {
         Bytes b = stored;
         // A lone zero byte after the frame does not form another one, unlike the whole empty
         // frame in `two_frames`.
         b.push_back(0);
         return b;
       }(),
       hash, size, "does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = decompress_chunk(c.stored, c.hash, c.size);
    ASSERT_FALSE(result);
    const bool named = result.error().find(c.message) != std::string::npos ||
                       (c.or_message && result.error().find(c.or_message) != std::string::npos);
    EXPECT_TRUE(named) << result.error();
  }
  // Two frames that decode to the right bytes are still the right bytes.
  EXPECT_TRUE(decompress_chunk(two_frames, hash, size));
}

}  // namespace
}  // namespace cairnlight::chunks
