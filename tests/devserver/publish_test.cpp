// publish in this process: the chunk store and index it writes, set against the same build cut,
// hashed and compressed one chunk after another, and a publish failed at each of its file-system
// calls in turn (platform/fault.hpp).
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "builds.hpp"
#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "platform/fault.hpp"
#include "platform/lock.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"
#include "scratch_dir.hpp"
#include "test_bytes.hpp"
#include "zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace chunks = cairnlight::chunks;
namespace fault = cairnlight::platform::fault;
using cairnlight::devserver::prune_builds;
using cairnlight::devserver::publish_build;
using cairnlight::devserver::rollback_latest;
using cairnlight::testing::random_text;
using cairnlight::testing::read_text;
using cairnlight::testing::write_text;
using cairnlight::testing::ZipEntry;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// Random bytes, and bytes a compressor shrinks (words of a small vocabulary).
std::string words(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"ka ", "lomir ", "en ", "thadru ", "ve ", "solqu ", "ith "};
  std::string text;
  while (text.size() < size) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    text += kWords[(seed >> 33) % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// A build with many chunks: random and compressible content, a file repeated under another name
// (its chunks stored once), a file smaller than a chunk and an empty one.
std::vector<ZipEntry> build_files() {
  const std::string pack = random_text(256 << 10, 7) + words(200000, 8);
  return {{"data/pack.pak", pack},
          {"data/copy.pak", pack},
          {"data/table.bin", words(100000, 9)},
          {"readme.txt", "hello"},
          {"empty", ""}};
}

// What publish must write, worked out one chunk at a time: the index's bytes, given the order in
// which `published` lists the files, and every stored chunk's path and bytes.
struct Expected {
  Bytes index;
  std::map<std::string, Bytes> store;
};

Expected expected_for(const std::vector<ZipEntry>& entries, const chunks::BuildIndex& published) {
  std::map<std::string, const ZipEntry*> by_name;
  for (const ZipEntry& entry : entries) by_name[entry.name] = &entry;
  Expected expected;
  chunks::BuildIndex index{published.version, {}};
  for (const chunks::IndexFile& listed : published.files) {
    EXPECT_TRUE(by_name.contains(listed.name)) << listed.name;
    if (!by_name.contains(listed.name)) continue;
    const Bytes content = bytes_of(by_name[listed.name]->content);
    chunks::IndexFile file{listed.name,
                           content.size(),
                           cairnlight::zip::crc32(content),
                           cairnlight::platform::sha256(content),
                           {}};
    std::size_t at = 0;
    for (std::size_t length : chunks::chunk_lengths(content)) {
      const std::span<const std::uint8_t> bytes(content.data() + at, length);
      const auto hash = cairnlight::platform::sha256(bytes);
      file.chunks.push_back({hash, static_cast<std::uint32_t>(length)});
      expected.store[chunks::chunk_path(hash)] = chunks::compress_chunk(bytes);
      at += length;
    }
    index.files.push_back(std::move(file));
  }
  EXPECT_EQ(index.files.size(), entries.size());
  expected.index = *chunks::encode_index(index);
  return expected;
}

// An index that lists the files in the order given, for expected_for.
chunks::BuildIndex listing(const std::vector<ZipEntry>& entries) {
  chunks::BuildIndex index;
  for (const ZipEntry& entry : entries) index.files.push_back({entry.name, 0, 0, {}, {}});
  return index;
}

// Every regular file below DIR/chunks by its path relative to DIR.
std::map<std::string, Bytes> stored_files(const fs::path& builds) {
  std::map<std::string, Bytes> files;
  if (!fs::exists(builds / "chunks")) return files;
  for (const auto& item : fs::recursive_directory_iterator(builds / "chunks"))
    if (item.is_regular_file())
      files[fs::relative(item.path(), builds).string()] = bytes_of(read_text(item.path()));
  return files;
}

chunks::BuildIndex read_index(const fs::path& builds, const std::string& version) {
  auto decoded = chunks::decode_index(bytes_of(read_text(builds / version / "linux.zip.index")));
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : chunks::BuildIndex{};
}

class PublishTest : public ::testing::Test {
 protected:
  fs::path archive(const std::string& name, const std::vector<ZipEntry>& entries) {
    const fs::path path = dir_.path() / name;
    write_text(path, cairnlight::testing::make_zip(entries));
    return path;
  }

  cairnlight::testing::ScratchDir dir_;
  fs::path builds_ = dir_.path() / "builds";
};

// However the work is spread over threads, the store and the index are byte for byte those of
// the build cut, hashed and compressed in order: no chunk missing, none extra, none in the wrong
// file or place.
TEST_F(PublishTest, StoreAndIndexAreThoseOfTheBuildWorkedOutInOrder) {
  const auto entries = build_files();
  auto published = publish_build(builds_.string(), "1.0", archive("build.zip", entries));
  ASSERT_TRUE(published) << published.error();
  const Expected expected = expected_for(entries, read_index(builds_, "1.0"));
  EXPECT_GT(expected.store.size(), 6u);
  EXPECT_EQ(bytes_of(read_text(builds_ / "1.0" / "linux.zip.index")), expected.index);
  const auto stored = stored_files(builds_);
  EXPECT_EQ(stored.size(), expected.store.size());
  EXPECT_TRUE(stored == expected.store) << "the store differs from the chunks worked out in order";
}

// A publish whose Nth file-system call fails, for every N until one gets through, each over a
// builds directory holding one earlier version: `latest` and the earlier index stay as they were,
// every index on disk names only chunks that are whole in the store, nothing temporary is left,
// and the store holds nothing but chunks of the two builds.
TEST_F(PublishTest, AFailureAtAnyCallLeavesLatestAndEveryIndexAsTheyWere) {
  const std::vector<ZipEntry> old_entries{{"a", random_text(200000, 1)}};
  const fs::path first = archive("first.zip", old_entries);
  const auto entries = build_files();
  const fs::path second = archive("second.zip", entries);
  // The chunks either build may leave in the store, with their whole bytes.
  std::map<std::string, Bytes> allowed = expected_for(old_entries, listing(old_entries)).store;
  allowed.merge(expected_for(entries, listing(entries)).store);

  bool published = false;
  int failures = 0;
  for (std::uint64_t n = 1; !published && n < 2000 && !HasFailure(); ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    fs::remove_all(builds_);
    auto old = publish_build(builds_.string(), "1.0", first);
    ASSERT_TRUE(old) << old.error();
    const std::string old_index = read_text(builds_ / "1.0" / "linux.zip.index");

    fault::fail_call(n, n % 2 ? EIO : ENOSPC);
    auto result = publish_build(builds_.string(), "2.0", second);
    const bool triggered = fault::triggered();
    fault::clear();
    if (!triggered) {
      ASSERT_TRUE(result) << result.error();
      published = true;
    } else {
      ++failures;
    }
    // Only a publish that succeeded moves `latest`; one that failed after its version's directory
    // was in place leaves that build whole beside it.
    EXPECT_EQ(read_text(builds_ / "latest"), result ? "2.0\n" : "1.0\n");
    if (result) {
      EXPECT_TRUE(fs::exists(builds_ / "2.0" / "linux.zip.index"));
    }
    EXPECT_EQ(read_text(builds_ / "1.0" / "linux.zip.index"), old_index);
    for (const auto& item : fs::recursive_directory_iterator(builds_))
      EXPECT_TRUE(!item.path().filename().string().starts_with('.') ||
                  item.path().filename() == cairnlight::devserver::kBuildsLockName)
          << item.path();
    for (const auto& [path, bytes] : stored_files(builds_)) {
      const auto chunk = allowed.find(path);
      EXPECT_TRUE(chunk != allowed.end() && chunk->second == bytes) << path << " is not whole";
    }
    for (const std::string version : {"1.0", "2.0"}) {
      if (!fs::exists(builds_ / version / "linux.zip.index")) continue;
      for (const auto& file : read_index(builds_, version).files)
        for (const auto& ref : file.chunks)
          EXPECT_TRUE(fs::exists(builds_ / chunks::chunk_path(ref.hash)))
              << version << " " << file.name << " names a chunk that is not stored";
    }
  }
  EXPECT_TRUE(published);
  EXPECT_GT(failures, 20);
  EXPECT_EQ(stored_files(builds_).size(),
            expected_for(entries, listing(entries)).store.size() +
                expected_for(old_entries, listing(old_entries)).store.size());
}

// The chunks the indexes of `versions` name, as store paths.
std::set<std::string> named_chunks(const fs::path& builds,
                                   const std::vector<std::string>& versions) {
  std::set<std::string> paths;
  for (const std::string& version : versions)
    for (const auto& file : read_index(builds, version).files)
      for (const auto& ref : file.chunks) paths.insert(chunks::chunk_path(ref.hash));
  return paths;
}

std::set<std::string> stored_paths(const fs::path& builds) {
  std::set<std::string> paths;
  for (const auto& [path, bytes] : stored_files(builds)) paths.insert(path);
  return paths;
}

// Three versions, two sharing most chunks, and `latest` rolled back to the oldest: prune keeps
// the newest and the latest, removes the middle one with the chunks only it named (not those it
// shares), and what cut-short publishes left.
TEST_F(PublishTest, PruneKeepsTheNewestAndTheLatestAndTheChunksTheyName) {
  const std::string shared = random_text(300000, 11);
  ASSERT_TRUE(publish_build(builds_.string(), "1.0", archive("1.zip", {{"pack", shared}})));
  ASSERT_TRUE(
      publish_build(builds_.string(), "2.0",
                    archive("2.zip", {{"pack", shared}, {"extra", random_text(90000, 12)}})));
  ASSERT_TRUE(
      publish_build(builds_.string(), "3.0", archive("3.zip", {{"other", words(200000, 13)}})));
  ASSERT_TRUE(rollback_latest(builds_.string(), "1.0"));
  const auto only_two = named_chunks(builds_, {"2.0"});
  // Left by a publish and a prune cut short, and a chunk written under its temporary name.
  fs::create_directory(builds_ / ".publish-Ab12Cd");
  write_text(builds_ / ".publish-Ab12Cd" / "linux.zip", "part");
  fs::create_directory(builds_ / ".pruned-0.9");
  const fs::path chunk_dir = (builds_ / *only_two.begin()).parent_path();
  write_text(chunk_dir / ".half.zst.4242", "x");

  auto report = prune_builds(builds_.string(), 1);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->kept, (std::vector<std::string>{"3.0", "1.0"}));
  EXPECT_EQ(report->removed, (std::vector<std::string>{"2.0"}));
  EXPECT_FALSE(fs::exists(builds_ / "2.0"));
  EXPECT_EQ(read_text(builds_ / "latest"), "1.0\n");
  const auto kept = named_chunks(builds_, {"1.0", "3.0"});
  EXPECT_EQ(stored_paths(builds_), kept);
  std::size_t only_removed = 0;
  for (const auto& path : only_two) only_removed += !kept.contains(path);
  EXPECT_GT(only_removed, 0u);
  EXPECT_EQ(report->chunks_removed, only_removed);
  for (const auto& item : fs::recursive_directory_iterator(builds_))
    EXPECT_TRUE(!item.path().filename().string().starts_with('.') ||
                item.path().filename() == cairnlight::devserver::kBuildsLockName)
        << item.path();

  // Back to the newest: the old latest goes too, and with it every chunk but the newest's.
  ASSERT_TRUE(rollback_latest(builds_.string(), "3.0"));
  ASSERT_TRUE(prune_builds(builds_.string(), 1));
  EXPECT_FALSE(fs::exists(builds_ / "1.0"));
  EXPECT_EQ(stored_paths(builds_), named_chunks(builds_, {"3.0"}));
}

// Publish writes its chunks before the index that names them: a prune waits for a publish in
// progress (which holds the builds directory's lock) rather than take those chunks for unused,
// and prunes running against a real publish leave every index with all its chunks.
TEST_F(PublishTest, PruneNeverTakesTheChunksOfAPublishInProgress) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(publish_build(builds_.string(), "1.0", archive("1.zip", {{"a", words(100000, 1)}})));
  {
    auto lock = cairnlight::platform::FileLock::acquire(
        builds_ / std::string(cairnlight::devserver::kBuildsLockName));
    ASSERT_TRUE(lock) << lock.error();
    const fs::path fresh = builds_ / "chunks" / "abcd" / ("abcd" + std::string(60, '0') + ".zst");
    fs::create_directories(fresh.parent_path());
    write_text(fresh, "a chunk no index names yet");
    std::optional<cairnlight::platform::FileLock> held(std::move(*lock));
    auto prune = std::async(std::launch::async, [&] { return prune_builds(builds_.string(), 1); });
    EXPECT_EQ(prune.wait_for(300ms), std::future_status::timeout) << "prune did not wait";
    EXPECT_TRUE(fs::exists(fresh));
    held.reset();
    auto report = prune.get();
    ASSERT_TRUE(report) << report.error();
    // No publish finished naming it: now it is unused.
    EXPECT_FALSE(fs::exists(fresh));
  }
  auto publish = std::async(std::launch::async, [&] {
    return publish_build(builds_.string(), "2.0", archive("2.zip", build_files()));
  });
  for (int i = 0; i < 200 && publish.wait_for(0ms) == std::future_status::timeout; ++i) {
    auto report = prune_builds(builds_.string(), 1);
    ASSERT_TRUE(report) << report.error();
  }
  ASSERT_TRUE(publish.get());
  ASSERT_TRUE(prune_builds(builds_.string(), 1));
  EXPECT_EQ(stored_paths(builds_), named_chunks(builds_, {"2.0"}));
}

// A service runs with umask 0077; what publish writes is still readable by a static host (nginx
// runs as another user), and prune keeps it so.
TEST_F(PublishTest, WhatPublishWritesIsReadableByEveryoneWhateverTheUmask) {
  const mode_t before = ::umask(0077);
  auto published = publish_build(builds_.string(), "1.0", archive("1.zip", build_files()));
  auto second = publish_build(builds_.string(), "2.0", archive("2.zip", {{"a", words(90000, 3)}}));
  auto pruned = prune_builds(builds_.string(), 2);
  ::umask(before);
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(pruned) << pruned.error();
  std::size_t checked = 0;
  for (const auto& item : fs::recursive_directory_iterator(builds_)) {
    if (item.path().filename() == cairnlight::devserver::kBuildsLockName) continue;
    const auto perms = fs::symlink_status(item.path()).permissions();
    EXPECT_EQ(perms, item.is_directory() ? fs::perms(0755) : fs::perms(0644)) << item.path();
    ++checked;
  }
  EXPECT_EQ(fs::status(builds_).permissions(), fs::perms(0755));
  EXPECT_GT(checked, 10u);
}

}  // namespace
