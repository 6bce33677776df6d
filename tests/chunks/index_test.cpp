/*
 * Checks that a build index survives encoding and decoding, and that the decoder turns away
 * malformed ones with a message naming the fault. The round trip starts from structs whose chunk
 * lists come from `chunk_refs`; the refusals start mostly from hand-written JSON, compressed and
 * given to `decode_index`, so they can hold contradictions. Another test streams a frame that is
 * too large to decode, and the last measures how evenly `DigestHash` fills an unordered set.
 */
#include "chunks/index.hpp"

#include <cstring>
#include <unordered_set>

#include <gtest/gtest.h>
#include <zstd.h>

#include "chunks/chunker.hpp"
#include "chunks/digest_hash.hpp"
#include "test_bytes.hpp"

namespace cairnlight::chunks {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes zstd(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

// The CRC is a fixed number, not computed from `bytes`; size, digest and chunk list do come from
// them.
IndexFile file_of(std::string name, const Bytes& bytes) {
  return {std::move(name), bytes.size(), 0x12345678, platform::sha256(bytes), chunk_refs(bytes)};
}

TEST(BuildIndex, RoundTrip) {
  // The quotes in the version and the backslash in a name need JSON escapes, and that name has
  // non-ASCII letters too. The other sizes cover a file with no chunks and, at 100 bytes, a lone
  // chunk under the 16384-byte minimum, allowed because it is the last.
  BuildIndex index{"1.2-beta \"q\"",
                   {file_of("data/pak0.pk3", testing::random_bytes(1 << 20, 5)),
                    file_of("empty", {}), file_of("dir/ünïcode\\name.txt", Bytes(100, 'x'))}};
  auto encoded = encode_index(index);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(ZSTD_getFrameContentSize(encoded->data(), encoded->size()) == ZSTD_CONTENTSIZE_ERROR,
            false);
  auto decoded = decode_index(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, index);
  // Cut at 262144 bytes alone, 1 MiB would give exactly 4 chunks, so a fifth shows that the
  // content moved a cut.
  EXPECT_GT(index.files[0].chunks.size(), 4u);
  EXPECT_TRUE(index.files[1].chunks.empty());
}

std::string hex(char digit) {
  return std::string(64, digit);
}

// A one-file index around `file`, the members of the file's object.
std::string with_file(std::string_view file) {
  return R"({"format":1,"version":"1","files":[{)" + std::string(file) + "}]}";
}

// `name` goes in unescaped: the case that wants a NUL passes the JSON escape, which becomes a NUL
// only when the JSON is parsed. `size` and `chunks` are raw JSON too, and need not agree.
std::string file_json(std::string_view name, std::string_view size, std::string_view chunks,
                      std::string_view sha = "") {
  return R"("name":")" + std::string(name) + R"(","size":)" + std::string(size) +
         R"(,"crc32":1,"sha256":")" + (sha.empty() ? hex('a') : std::string(sha)) +
         R"(","chunks":)" + std::string(chunks);
}

TEST(BuildIndex, DecodeRefusesWhatALauncherCannotTrust) {
  const std::string chunk = "[\"" + hex('b') + "\",10]";
  const std::string one_chunk = "[" + chunk + "]";
  const std::string good_file = file_json("a/b", "10", one_chunk);
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  Bytes zeros_header = zstd("");
  // Other figures stay consistent so that the fault under test is the one reported: the empty
  // chunk follows one of 16394 bytes in a file of 16394, and the short one adds up as 10 + 16384 =
  // 16394. Two chunks pass the count check for 16394 bytes but not for 2.
  const Case cases[] = {
      {"upper-case hex", zstd(with_file(file_json("a", "10", one_chunk, hex('A')))),
       "not 64 lower-case hex"},
      {"short hex in a chunk", zstd(with_file(file_json("a", "10", "[[\"abc\",10]]"))),
       "not 64 lower-case hex"},
      {"a name that climbs out", zstd(with_file(file_json("../x", "10", one_chunk))),
       "outside the install"},
      {"a name that climbs out further in",
       zstd(with_file(file_json("a/../../x", "10", one_chunk))), "outside the install"},
      {"an absolute name", zstd(with_file(file_json("/etc/x", "10", one_chunk))),
       "outside the install"},
      {"a NUL in a name", zstd(with_file(file_json("a\\u0000b", "10", one_chunk))),
       "outside the install"},
      {"a directory", zstd(with_file(file_json("a/", "0", "[]"))), "outside the install"},
      {"sizes that disagree", zstd(with_file(file_json("a", "11", one_chunk))),
       "chunks of 10 bytes for a size of 11"},
      {"an empty chunk", zstd(with_file(file_json("a", "16394", "[[\"" + hex('b') + "\",16394],[\"" + hex('c') + "\",0]]"))),
       "chunk length outside"},
      {"a chunk over the maximum",
       zstd(with_file(file_json("a", "262145", "[[\"" + hex('b') + "\",262145]]"))),
       "chunk length outside"},
      // A flood of tiny chunks: no chunker cuts them, and each costs the launcher a lookup.
      {"a short chunk before the last",
       zstd(with_file(file_json("a", "16394", "[[\"" + hex('b') + "\",10]," + "[\"" + hex('c') +
                                                   "\",16384]]"))),
       "shorter than 16384 bytes before its last"},
      {"more chunks than the bytes allow",
       zstd(with_file(file_json("a", "2", "[[\"" + hex('b') + "\",1],[\"" + hex('c') + "\",1]]"))),
       "2 chunks for 2 bytes"},
      {"chunks for an empty file", zstd(with_file(file_json("a", "0", one_chunk))),
       "1 chunks for 0 bytes"},
      {"a name twice",
       zstd(R"({"format":1,"version":"1","files":[{)" + good_file + "},{" + good_file + "}]}"),
       "names \"a/b\" twice"},
      {"a member twice", zstd(with_file(good_file + R"(,"size":10)")), "\"size\" twice"},
      {"another format", zstd(R"({"format":2,"version":"1","files":[]})"), "not of format 1"},
      {"not zstd", Bytes{'{', '}', ' ', ' ', ' '}, "not zstd data"},
      {"cut short",
       [&] {
         Bytes b = zstd(with_file(good_file));
         // Three bytes off the end leave the frame's header whole, so the refusal comes from
         // decoding and not from the check for zstd data.
         b.resize(b.size() - 3);
         return b;
       }(),
       "does not decode"},
      {"not JSON", zstd("{\"format\":1,"), "damaged"},
      {"over the cap as fetched", Bytes(kMaxIndexSize + 1, 0), "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_index(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find(c.message), std::string::npos) << decoded.error();
  }
  // The good file itself decodes, so each case above fails for its own fault.
  EXPECT_TRUE(decode_index(zstd(with_file(good_file))));
}

// A frame that declares more than the decoded cap is refused before anything is decoded.
TEST(BuildIndex, DecodeRefusesAnIndexOverTheDecodedCap) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  const std::size_t total = kMaxDecodedIndexSize + 1;
  // The pledged size goes into the frame header, where it can be read up front. zstd fails if the
  // input adds up to anything else, so the loop must feed exactly `total` bytes.
  ZSTD_CCtx_setPledgedSrcSize(context.get(), total);
  // One block of spaces is fed repeatedly: 512 full blocks, then a single byte. It compresses so
  // well that the frame stays under the cap on fetched size.
  const Bytes block(1 << 20, ' ');
  Bytes out(ZSTD_compressBound(block.size()));
  Bytes frame;
  for (std::size_t done = 0; done < total;) {
    const std::size_t take = std::min(block.size(), total - done);
    done += take;
    ZSTD_inBuffer in{block.data(), take, 0};
    const auto mode = done == total ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t left;
    // While continuing, `left` is only a hint and the block is done once its input is consumed; on
    // the last block the call must repeat until it returns 0, or the frame would lack its end.
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(context.get(), &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(left));
      frame.insert(frame.end(), out.begin(), out.begin() + o.pos);
    } while (in.pos < in.size || (mode == ZSTD_e_end && left != 0));
  }
  auto decoded = decode_index(frame);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("larger than 512 MiB decoded"), std::string::npos)
      << decoded.error();
}

}  // namespace
}  // namespace cairnlight::chunks

namespace cairnlight::chunks {
namespace {

// Digests as an index may choose them, all alike but for a counter in some bytes: spread over a
// table's buckets as random ones would be, wherever the counter sits.
TEST(DigestHash, DigestsAlikeButForACounterSpreadOverTheBuckets) {
  constexpr std::uint32_t kDigests = 100'000;
  // The counter takes four bytes: 28 puts it at the very end of the digest, and 13 makes it
  // straddle two 8-byte words (bytes 13 to 16).
  for (const std::size_t at : {28u, 0u, 8u, 13u}) {
    SCOPED_TRACE("a counter at byte " + std::to_string(at));
    std::unordered_set<platform::Sha256Digest, DigestHash> table;
    table.reserve(kDigests);
    for (std::uint32_t i = 1; i <= kDigests; ++i) {
      platform::Sha256Digest digest{};
      std::memcpy(digest.data() + at, &i, sizeof i);
      table.insert(digest);
    }
    std::size_t fullest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket)
      fullest = std::max(fullest, table.bucket_size(bucket));
    // About 8 with a random hash; all of them in one with a hash of the first bytes.
    EXPECT_LE(fullest, 24u);
  }
}

}  // namespace
}  // namespace cairnlight::chunks
