#include "chunks/chunker.hpp"
#include "chunks/index.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace cairnlight::chunks {
namespace {

using testing::random_bytes;
using Bytes = std::vector<std::uint8_t>;

// Offsets where chunks end.
std::vector<std::size_t> cut_points(const Bytes& bytes) {
  std::vector<std::size_t> cuts;
  std::size_t offset = 0;
  for (std::size_t length : chunk_lengths(bytes)) cuts.push_back(offset += length);
  return cuts;
}

void expect_sizes_in_bounds(const Bytes& bytes) {
  const auto lengths = chunk_lengths(bytes);
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t(0)), bytes.size());
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], kMinChunk) << "chunk " << i;
    EXPECT_LE(lengths[i], kMaxChunk) << "chunk " << i;
  }
  EXPECT_GE(lengths.back(), 1u);
  EXPECT_LE(lengths.back(), kMaxChunk);
}

struct Edit {
  const char* name;
  std::size_t at;       // offset in the old bytes
  std::size_t removed;  // old bytes taken out there
  std::size_t added;    // new bytes put in their place
};

// An edit moves only the cuts near it: every cut before it stays, and every cut after it stays
// too, shifted by the change in length, once the chunker is a few chunks past the edit.
TEST(Chunker, EditsMoveOnlyTheCutsNearThem) {
  constexpr std::size_t kMiB = 1 << 20;
  const Bytes old_bytes = random_bytes(12 * kMiB, 1);
  const Edit edits[] = {
      {"insert one byte near the start", 1000, 0, 1},
      {"insert 1 MiB near the start", 100 * 1024, 0, kMiB},
      {"delete 5000 bytes", 3 * kMiB, 5000, 0},
      {"change 4 KiB in the middle", 6 * kMiB, 4096, 4096},
      {"append 100 KiB", 12 * kMiB, 0, 100 * 1024},
  };
  const auto old_cuts = cut_points(old_bytes);
  std::set<platform::Sha256Digest> old_hashes;
  for (const ChunkRef& chunk : chunk_refs(old_bytes)) old_hashes.insert(chunk.hash);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Bytes new_bytes(old_bytes.begin(), old_bytes.begin() + edit.at);
    const Bytes added = random_bytes(edit.added, 2);
    new_bytes.insert(new_bytes.end(), added.begin(), added.end());
    new_bytes.insert(new_bytes.end(), old_bytes.begin() + edit.at + edit.removed, old_bytes.end());
    expect_sizes_in_bounds(new_bytes);

    const auto new_cuts = cut_points(new_bytes);
    const std::set<std::size_t> cuts(new_cuts.begin(), new_cuts.end());
    const std::size_t settled = edit.at + edit.removed + 2 * kMaxChunk;
    std::size_t kept_after = 0;
    for (std::size_t cut : old_cuts) {
      if (cut == old_bytes.size()) continue;  // the end of the data, not a cut by content
      if (cut <= edit.at) {
        EXPECT_TRUE(cuts.contains(cut)) << "cut before the edit at " << cut;
      } else if (cut >= settled) {
        EXPECT_TRUE(cuts.contains(cut - edit.removed + edit.added))
            << "cut after the edit at " << cut;
        ++kept_after;
      }
    }
    if (settled < old_bytes.size()) {
      EXPECT_GT(kept_after, 0u);
    }
    // The chunks that are new cover little more than the edit.
    std::size_t differing = 0;
    for (const ChunkRef& chunk : chunk_refs(new_bytes))
      if (!old_hashes.contains(chunk.hash)) differing += chunk.size;
    EXPECT_LE(differing, edit.added + 3 * kMaxChunk);
  }
}

TEST(Chunker, SameCutsHoweverTheBytesAreFed) {
  const Bytes bytes = random_bytes(3 << 20, 3);
  const auto whole = chunk_lengths(bytes);
  EXPECT_GT(whole.size(), 20u);
  for (std::size_t piece : {std::size_t(1), std::size_t(63), std::size_t(4096), kMinChunk - 1,
                            kAvgChunk + 7, std::size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    Chunker chunker;
    std::vector<std::size_t> lengths;
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
      const auto cut =
          chunker.feed(std::span(bytes).subspan(offset, std::min(piece, bytes.size() - offset)));
      lengths.insert(lengths.end(), cut.begin(), cut.end());
    }
    if (std::size_t rest = chunker.finish()) lengths.push_back(rest);
    EXPECT_EQ(lengths, whole);
    // finish() starts afresh: the same chunker cuts the same bytes alike again.
    auto again = chunker.feed(bytes);
    if (std::size_t rest = chunker.finish()) again.push_back(rest);
    EXPECT_EQ(again, whole);
  }
}

TEST(Chunker, SizesStayInBoundsAndAverageNearTheTarget) {
  const Bytes bytes = random_bytes(32 << 20, 4);
  expect_sizes_in_bounds(bytes);
  const double average = double(bytes.size()) / double(chunk_lengths(bytes).size());
  EXPECT_GT(average, 0.75 * kAvgChunk);
  EXPECT_LT(average, 1.25 * kAvgChunk);
  // Bytes with no content to cut at: every chunk is as long as allowed.
  const Bytes zeros(1 << 20, 0);
  expect_sizes_in_bounds(zeros);
  EXPECT_TRUE(chunk_lengths({}).empty());
  EXPECT_EQ(chunk_lengths(Bytes(10, 1)), std::vector<std::size_t>{10});
}

}  // namespace
}  // namespace cairnlight::chunks
