// The chunk path of an update by ranges, against the scripted build host serving the archive and
// a chunk store beside it: only the chunks this machine lacks are fetched; whatever the store or
// its index gets wrong, the install ends as the archive says (by entry ranges) or the old build
// stays whole.
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "chunk_update.hpp"
#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "platform/zip/archive.hpp"
#include "range_server.hpp"
#include "test_support.hpp"
#include "update/range_update.hpp"

namespace cairnlight {
namespace {

using testing::files_of;
using testing::make_zip;
using testing::Misbehave;
using testing::RangeServer;
using testing::Tree;
using testing::ZipEntry;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes no compressor shrinks: an entry range costs the file's size.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The store of a build as publish lays it out: its index and its chunks, by path on the host.
struct Store {
  chunks::BuildIndex index;
  std::map<std::string, std::string> chunks;  // "/chunks/ABCD/HASH.zst" -> stored bytes
};

chunks::IndexFile describe(const ZipEntry& entry) {
  const auto bytes = bytes_of(entry.content);
  return {entry.name, bytes.size(), zip::crc32(bytes), platform::sha256(bytes),
          chunks::chunk_refs(bytes)};
}

Store store_of(const std::vector<ZipEntry>& entries) {
  Store store;
  store.index.version = "2.0";
  for (const ZipEntry& entry : entries) {
    store.index.files.push_back(describe(entry));
    const auto bytes = bytes_of(entry.content);
    std::size_t at = 0;
    for (const auto& chunk : store.index.files.back().chunks) {
      auto stored = chunks::compress_chunk(bytes.subspan(at, chunk.size));
      store.chunks["/" + chunks::chunk_path(chunk.hash)] =
          std::string(stored.begin(), stored.end());
      at += chunk.size;
    }
  }
  return store;
}

std::string encoded(const chunks::BuildIndex& index) {
  auto bytes = chunks::encode_index(index);
  EXPECT_TRUE(bytes) << bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

// The index as the host has it, beside the archive the download URL gives.
constexpr const char* kIndexPath = "/client/download.index";

void serve(RangeServer& server, const Store& store) {
  for (const auto& [path, body] : store.chunks) server.serve_file(path, body);
  server.serve_file(kIndexPath, encoded(store.index));
}

std::set<std::string> chunk_paths(const std::string& content) {
  std::set<std::string> paths;
  for (const auto& chunk : chunks::chunk_refs(bytes_of(content)))
    paths.insert("/" + chunks::chunk_path(chunk.hash));
  return paths;
}

// The paths of the chunks of `content` that `before` has none of, in path order.
std::vector<std::string> chunks_not_in(const std::string& content, const std::string& before) {
  const std::set<std::string> had = chunk_paths(before);
  std::vector<std::string> fresh;
  for (const auto& path : chunk_paths(content))
    if (!had.contains(path)) fresh.push_back(path);
  return fresh;
}

class ChunkUpdate : public ::testing::Test {
 protected:
  std::expected<void, std::string> update(const RangeServer& server) {
    return update_by_ranges(app_, "tok", {}, server.base_url());
  }
  Tree tree() const { return testing::installed_files(game_); }
  // The manifest of the install: complete, every large file described as the index describes it,
  // and a full verify (SHA-256 included) clean.
  void expect_recorded(const std::vector<ZipEntry>& build) {
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->entries.size(), build.size());
    for (const auto& entry : manifest->entries) {
      auto it = std::find_if(build.begin(), build.end(),
                             [&](const ZipEntry& e) { return e.name == entry.entry.name; });
      ASSERT_NE(it, build.end());
      const auto described = describe(*it);
      // A small file comes by its entry range, checked by its CRC-32: the index's word on it is
      // not taken.
      if (it->content.size() < chunked::kMinChunkedFile) {
        EXPECT_FALSE(entry.hashes) << entry.entry.name;
        continue;
      }
      ASSERT_TRUE(entry.hashes) << entry.entry.name;
      EXPECT_EQ(entry.hashes->sha256, described.sha256);
      EXPECT_EQ(entry.hashes->chunks, described.chunks);
    }
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());
    EXPECT_FALSE(std::filesystem::exists(testing::staging_dir(game_)));
  }
  // The download-progress counts only grow, and end at their total.
  void expect_progress_ends_whole(std::size_t from) {
    std::uint64_t last = 0, total = 0;
    bool any = false;
    const auto events = app_.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto& [event, payload] = events[i];
      if (event != "download-progress") continue;
      auto json = Json::parse(payload);
      const auto downloaded = json["downloaded"].get<std::uint64_t>();
      EXPECT_GE(downloaded, last);
      last = downloaded, total = json["total"].get<std::uint64_t>(), any = true;
    }
    if (any) {
      EXPECT_EQ(last, total);
    }
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
};

// Made on first use: each test runs in a process of its own, and not every one uses it.
const std::vector<ZipEntry>& build_v1() {
  static const std::vector<ZipEntry> build = {
      {"Quillrun", "#!/bin/sh\necho hi\n"},
      {"data/pak0.pk3", random_bytes(3 << 20, 1)},
      {"data/pak1.pk3", random_bytes(3 << 19, 2)},
      {"data/small.txt", "small"},
  };
  return build;
}

// 1.1: 100 KiB rewritten in the middle of pak0, and a small file changed.
std::vector<ZipEntry> v2_of(const std::vector<ZipEntry>& v1) {
  auto v2 = v1;
  v2[1].content.replace(3 << 19, 100 << 10, random_bytes(100 << 10, 3));
  v2[3].content = "small, changed";
  return v2;
}

TEST_F(ChunkUpdate, OnlyChunksNotHereAreFetchedAndTheIndexIsRecorded) {
  RangeServer server(make_zip(build_v1()));
  serve(server, store_of(build_v1()));
  // A fresh install has no chunk here: entry ranges, and the index kept for the next update.
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(build_v1()));
  EXPECT_EQ(server.store_requests(), 1);
  expect_recorded(build_v1());

  const auto v2 = v2_of(build_v1());
  const auto fetched = chunks_not_in(v2[1].content, build_v1()[1].content);
  ASSERT_GE(fetched.size(), 1u);
  ASSERT_LE(fetched.size(), 4u);
  server.publish(make_zip(v2));
  serve(server, store_of(v2));
  server.reset_counts();
  const std::size_t events_before = app_.events().size();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(v2));
  EXPECT_EQ(server.store_requests(), 1 + int(fetched.size())) << "the index and the new chunks";
  EXPECT_LT(server.bytes(), 100'000u) << "the tail and the small file's entry; pak0 not";
  EXPECT_LT(server.store_bytes(), fetched.size() * chunks::kMaxChunk * 11 / 10 + 10'000);
  expect_recorded(v2);
  expect_progress_ends_whole(events_before);

  // A new file much like an installed one of another name: its chunks come from that one, found
  // by the manifest's chunk lists.
  auto v3 = v2;
  v3.push_back({"data/pak2.pk3", v2[2].content});
  v3.back().content.replace(1 << 20, 10, "0123456789");
  std::set<std::string> have = chunk_paths(v2[1].content);
  have.merge(chunk_paths(v2[2].content));
  int missing = 0;
  for (const auto& path : chunk_paths(v3.back().content)) missing += !have.contains(path);
  server.publish(make_zip(v3));
  serve(server, store_of(v3));
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(v3));
  EXPECT_EQ(server.store_requests(), 1 + missing);
  EXPECT_LT(server.bytes(), 100'000u);
  expect_recorded(v3);
}

TEST_F(ChunkUpdate, AnInterruptedUpdateFetchesOnlyTheMissingChunksWhenResumed) {
  RangeServer server(make_zip(build_v1()));
  serve(server, store_of(build_v1()));
  ASSERT_TRUE(update(server));

  auto v2 = v2_of(build_v1());
  v2[1].content.replace(100 << 10, 100 << 10, random_bytes(100 << 10, 4));  // more new chunks
  // The pack file alone by ranges, so that the range cut off is surely its own (with several
  // ranges in flight, another file's could be the first to be asked for).
  v2[3] = build_v1()[3];
  const Store store = store_of(v2);
  const auto fresh = chunks_not_in(v2[1].content, build_v1()[1].content);
  ASSERT_GE(fresh.size(), 2u);
  server.publish(make_zip(v2));
  serve(server, store);
  // One chunk is not there yet, and the entry range taken instead breaks off.
  server.remove_file(fresh.back());
  server.misbehave(Misbehave::kCutOnce);
  ASSERT_FALSE(update(server));
  EXPECT_EQ(tree(), files_of(build_v1())) << "the old build whole";

  server.serve_file(fresh.back(), store.chunks.at(fresh.back()));
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(v2));
  EXPECT_EQ(server.store_requests(), 2) << "the index and the chunk the first run lacked";
  expect_recorded(v2);
}

// Whatever the store or its index gets wrong, the file comes by its entry range: the install ends
// as the archive says. With the entry ranges failing too, the old build stays whole, and a rerun
// ends right.
TEST_F(ChunkUpdate, LyingStoresEndInTheArchivesFiles) {
  const auto v2 = v2_of(build_v1());
  const Store honest = store_of(v2);
  const auto fresh = chunks_not_in(v2[1].content, build_v1()[1].content);
  ASSERT_FALSE(fresh.empty());
  const auto other = std::find_if(honest.chunks.begin(), honest.chunks.end(),
                                  [&](const auto& chunk) { return chunk.first != fresh.front(); });
  const std::string& other_chunk = other->second;

  struct Case {
    const char* name;
    std::function<void(RangeServer&)> lie;
  };
  const auto with_index = [&](std::function<void(chunks::BuildIndex&)> change) {
    return [&honest, change](RangeServer& server) {
      auto index = honest.index;
      change(index);
      server.serve_file(kIndexPath, encoded(index));
    };
  };
  // pak0 as the honest index has it, under `name`, its first chunk named `first`: written here,
  // as the encoder writes only what it could read back.
  const auto raw_index = [&](std::string name, std::string first) {
    const auto& file = honest.index.files[1];
    Json chunk_list = Json::array();
    for (const auto& chunk : file.chunks)
      chunk_list.push_back(Json::array({platform::to_hex(chunk.hash), chunk.size}));
    chunk_list[0][0] = first.empty() ? chunk_list[0][0].get<std::string>() : first;
    Json described = {{"name", name},
                      {"size", file.size},
                      {"crc32", file.crc32},
                      {"sha256", platform::to_hex(file.sha256)},
                      {"chunks", chunk_list}};
    const std::string json =
        Json{{"format", 1}, {"version", "2.0"}, {"files", Json::array({described})}}.dump();
    return [json](RangeServer& server) {
      auto frame = chunks::compress_chunk(bytes_of(json));
      server.serve_file(kIndexPath, std::string(frame.begin(), frame.end()));
    };
  };
  const std::vector<Case> cases = {
      {"a chunk whose bytes are another chunk's",
       [&](RangeServer& server) { server.serve_file(fresh.front(), other_chunk); }},
      {"a chunk the store answers 404 for",
       [&](RangeServer& server) { server.remove_file(fresh.front()); }},
      {"an index whose sizes disagree with the directory",
       with_index([&](chunks::BuildIndex& index) {
         auto shorter = v2[1];
         shorter.content.pop_back();
         index.files[1] = describe(shorter);
       })},
      {"an index whose file hash is not the file's",
       with_index([](chunks::BuildIndex& index) { index.files[1].sha256[0] ^= 1; })},
      {"an index over the cap",
       [](RangeServer& server) {
         server.serve_file(kIndexPath, std::string(chunks::kMaxIndexSize + 1, 'x'));
       }},
      {"an index that is not one",
       [](RangeServer& server) { server.serve_file(kIndexPath, "garbage"); }},
      {"an index naming a chunk outside the store",
       raw_index("data/pak0.pk3", "../../client/download")},
      {"an index naming a file outside the install", raw_index("../data/pak0.pk3", "")},
  };
  // Built once for every case: each is megabytes of work under the sanitizers.
  const std::string v1_archive = make_zip(build_v1()), v2_archive = make_zip(v2);
  const Store v1_store = store_of(build_v1());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() / "data");
    RangeServer server(v1_archive);
    serve(server, v1_store);
    ASSERT_TRUE(update(server));

    server.publish(v2_archive);
    serve(server, honest);
    c.lie(server);
    server.misbehave(Misbehave::kCutOnce);
    auto cut = update(server);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "error decoding response body");
    EXPECT_EQ(tree(), files_of(build_v1())) << "the old build whole";
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");

    ASSERT_TRUE(update(server));
    EXPECT_EQ(tree(), files_of(v2));
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());
  }
}

}  // namespace
}  // namespace cairnlight
