// What a neighbour of the install cannot do to an update: another program holding the state
// database, a FIFO planted beside it, an index that floods the launcher with chunks or lies about a
// file, a chunk store that never answers, a build swapped under the name the backend gives. In
// each case the update ends (within the documented bounds) at exactly the build named, or fails
// with a clear message and loses nothing.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "chunk_update.hpp"
#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "install/install_dir.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"
#include "range_server.hpp"
#include "test_bytes.hpp"
#include "test_support.hpp"
#include "update/range_update.hpp"

namespace cairnlight::neighbours_test {
namespace {

using testing::files_of;
using testing::make_zip;
using testing::random_text;
using testing::RangeServer;
using testing::Tree;
using testing::ZipEntry;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::vector<ZipEntry>& old_build() {
  static const std::vector<ZipEntry> build = {
      {"Quillrun", "#!/bin/sh\necho 1\n"},
      {"data/pack.bin", random_text(1536 << 10, 1)},
      {"data/small.dat", random_text(5000, 2)},
  };
  return build;
}
// The pack changed in its middle (by chunks), the small file anew (by its entry range).
const std::vector<ZipEntry>& new_build() {
  static const std::vector<ZipEntry> build = [] {
    auto build = old_build();
    build[0].content = "#!/bin/sh\necho 2.0\n";  // an archive of another size
    build[1].content.replace(build[1].content.size() / 2, 100 << 10, random_text(100 << 10, 3));
    build[2].content = random_text(5000, 4);
    return build;
  }();
  return build;
}

chunks::BuildIndex index_of(const std::vector<ZipEntry>& build) {
  chunks::BuildIndex index;
  index.version = "2.0";
  for (const ZipEntry& entry : build) {
    const auto bytes = bytes_of(entry.content);
    index.files.push_back({entry.name, bytes.size(), zip::crc32(bytes), platform::sha256(bytes),
                           chunks::chunk_refs(bytes)});
  }
  return index;
}

// The index (as `index` has it) and the chunks of `build`, where the update looks for them.
void serve_store(RangeServer& server, const std::vector<ZipEntry>& build,
                 const chunks::BuildIndex& index) {
  for (const ZipEntry& entry : build) {
    const auto bytes = bytes_of(entry.content);
    std::size_t at = 0;
    for (const auto& chunk : chunks::chunk_refs(bytes)) {
      auto stored = chunks::compress_chunk(bytes.subspan(at, chunk.size));
      server.serve_file("/" + chunks::chunk_path(chunk.hash),
                        std::string(stored.begin(), stored.end()));
      at += chunk.size;
    }
  }
  // Encoded by hand when the index is one encode_index would refuse to write.
  auto encoded = chunks::encode_index(index);
  ASSERT_TRUE(encoded) << encoded.error();
  server.serve_file("/client/download.index", std::string(encoded->begin(), encoded->end()));
}

class Neighbours : public ::testing::Test {
 public:  // the cases reach them through a reference
  void SetUp() override {
    server_.publish(make_zip(old_build()), "1.0");
    ASSERT_TRUE(update());
    server_.publish(make_zip(new_build()), "2.0");
    server_.reset_counts();
  }
  void TearDown() override {
    install::set_state_busy_wait(nullptr);
    chunked::set_store_silence(chunked::kStoreSilence);
  }
  std::expected<void, std::string> update() {
    return update_by_ranges(app_, "tok", {}, server_.base_url());
  }
  Tree tree() const { return testing::installed_files(game_); }
  // The new build in place, recorded, and clean by a full verify.
  void expect_new_build() {
    EXPECT_EQ(tree(), files_of(new_build()));
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());
  }
  std::filesystem::path database() const { return testing::manifest_path(game_); }

  RangeServer server_{make_zip(old_build())};
  testing::ScratchDir scratch_;
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
};

TEST_F(Neighbours, EndAtTheNamedBuildOrFailClearlyLosingNothing) {
  struct Case {
    const char* what;
    // Sets the neighbour up; returns what undoes it (nothing when it needs no undoing).
    std::function<std::function<void()>(Neighbours&)> set_up;
    // Checks what the update left with the neighbour there; true: a clean update is then run
    // again, with the neighbour gone, and must end at the new build.
    std::function<bool(Neighbours&, const std::expected<void, std::string>&)> check;
  };
  int notices = 0;
  const Case cases[] = {
      {"another program holds the state database in a transaction",
       [&](Neighbours& t) -> std::function<void()> {
         install::set_state_busy_wait([&] { ++notices; }, std::chrono::milliseconds(1500));
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open(t.database().c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         return [db] { sqlite3_close(db); };
       },
       [&](Neighbours& t, const std::expected<void, std::string>& done) {
         EXPECT_EQ(done ? "" : done.error(), install::kStateBusyMessage);
         EXPECT_EQ(notices, 1) << "the wait is said, once";
         // Waited for, never taken for damaged: the old build and its records are all there.
         EXPECT_EQ(t.tree(), files_of(old_build()));
         EXPECT_TRUE(std::filesystem::exists(t.database()));
         return true;
       }},
      {"a FIFO where SQLite looks for the database's journal",
       [](Neighbours& t) -> std::function<void()> {
         const std::string fifo = t.database().string() + "-journal";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return {};
       },
       [](Neighbours& t, const std::expected<void, std::string>& done) {
         // Never waited on: a database whose journal is no file of ours is damaged.
         EXPECT_TRUE(done) << done.error();
         t.expect_new_build();
         return false;
       }},
      {"an index that floods a small file with one-byte chunks",
       [](Neighbours& t) -> std::function<void()> {
         auto index = index_of(new_build());
         index.files[2].chunks.assign(5000, chunks::ChunkRef{{}, 1});
         for (std::uint32_t i = 0; i < 5000; ++i)
           std::memcpy(index.files[2].chunks[i].hash.data() + 28, &i, sizeof i);
         serve_store(t.server_, new_build(), index);
         return {};
       },
       [](Neighbours& t, const std::expected<void, std::string>& done) {
         EXPECT_TRUE(done) << done.error();
         t.expect_new_build();
         EXPECT_EQ(t.server_.store_requests(), 1) << "the index refused, no chunk asked for";
         return false;
       }},
      {"an index that lies about a small file's SHA-256",
       [](Neighbours& t) -> std::function<void()> {
         auto index = index_of(new_build());
         index.files[2].sha256[0] ^= 1;
         serve_store(t.server_, new_build(), index);
         return {};
       },
       [](Neighbours& t, const std::expected<void, std::string>& done) {
         EXPECT_TRUE(done) << done.error();
         t.expect_new_build();  // a full verify goes by what is recorded
         const auto manifest = testing::current_install_manifest(t.game_);
         for (const auto& entry : manifest ? manifest->entries : decltype(manifest->entries)()) {
           if (entry.entry.name == "data/small.dat") {
             EXPECT_FALSE(entry.hashes) << "the lie is recorded";
           }
           if (entry.entry.name == "data/pack.bin") {
             EXPECT_TRUE(entry.hashes) << "built from chunks and checked: recorded";
           }
         }
         return false;
       }},
      {"a chunk store that takes requests and never answers",
       [](Neighbours& t) -> std::function<void()> {
         serve_store(t.server_, new_build(), index_of(new_build()));
         t.server_.silence_chunks(true);
         chunked::set_store_silence(std::chrono::milliseconds(1500));
         return [&t] { t.server_.silence_chunks(false); };
       },
       [](Neighbours& t, const std::expected<void, std::string>& done) {
         // Given up on once, not a stall per chunk: the pack comes by its entry range.
         EXPECT_TRUE(done) << done.error();
         t.expect_new_build();
         return false;
       }},
      {"a build swapped under the name the backend gives",
       [](Neighbours& t) -> std::function<void()> {
         // The backend names 2.0 and describes its archive; the host serves the old one.
         t.server_.publish(make_zip(old_build()), "2.0");
         t.server_.describe(make_zip(new_build()));
         return {};
       },
       [](Neighbours& t, const std::expected<void, std::string>& done) {
         EXPECT_FALSE(done) << "bytes of another build installed as 2.0";
         EXPECT_EQ(testing::read_installed_version(t.game_), "1.0");
         EXPECT_EQ(t.tree(), files_of(old_build()));
         t.server_.publish(make_zip(new_build()), "2.0");
         return true;
       }},
  };
  const std::filesystem::path data = scratch_.path() / "data", pristine = scratch_.path() / "old";
  std::filesystem::copy(data, pristine, std::filesystem::copy_options::recursive);
  std::vector<install::ArchiveFile> old_records;
  for (const auto& [name, content] : files_of(old_build()))
    old_records.push_back({name, content.size(), zip::crc32(bytes_of(content))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    std::filesystem::copy(pristine, data, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(testing::record_installed_files(game_, "1.0", old_records));
    server_.publish(make_zip(new_build()), "2.0");
    server_.describe(std::nullopt);
    server_.reset_counts();
    auto undo = c.set_up(*this);
    // Bounded: a hang fails the case instead of the whole run.
    auto running = std::async(std::launch::async, [&] { return update(); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const bool again = c.check(*this, running.get());
    if (undo) undo();
    if (again) {
      server_.describe(std::nullopt);
      ASSERT_TRUE(update());
      expect_new_build();
    }
    install::set_state_busy_wait(nullptr);
    chunked::set_store_silence(chunked::kStoreSilence);
  }
}

}  // namespace
}  // namespace cairnlight::neighbours_test
