// Updates over range requests against a scripted server that serves a build archive with ranges,
// an ETag and If-Range, on kept-alive connections, and misbehaves as each case asks: whatever
// the server does, the install ends identical to the archive or with a clear message, never with
// a wrong file.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <zlib.h>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "range_fetch.hpp"
#include "range_server.hpp"
#include "test_support.hpp"
#include "update/range_update.hpp"

namespace cairnlight {
namespace {

using testing::files_of;
using testing::le;
using testing::make_zip;
using testing::Misbehave;
using testing::noise;
using testing::RangeServer;
using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;
using testing::Tree;
using testing::Validators;
using testing::ZipEntry;

class RangeUpdate : public ::testing::Test {
 protected:
  std::expected<void, std::string> update(const RangeServer& server,
                                          std::span<const std::string> refetch = {}) {
    return update_by_ranges(app_, "tok", refetch, server.base_url());
  }

  // The files below the install directory (the version record left out), with their contents.
  Tree tree() const { return testing::installed_files(game_); }

  testing::ScratchDir scratch_;
  // The archive of the whole-archive path lands in the scratch directory.
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
};

// Made on first use: each test runs in a process of its own, and most of them never use it.
const std::vector<ZipEntry>& sample_build() {
  static const std::vector<ZipEntry> build = {
      {"Quillrun", "#!/bin/sh\necho hi\n"},      {"data/", ""},
      {"data/big.bin", noise(3 << 20, 1)},  // streamed through the unpacker, not held whole
      {"data/levels/one.dat", noise(200000, 2)}, {"data/empty.txt", ""},
      {"../outside.txt", "must not be written"}, {"readme.txt", "old"},
      {"readme.txt", "later entries win"},
  };
  return build;
}

TEST_F(RangeUpdate, ServerBehavioursEndInTheArchivesTreeOrAClearMessage) {
  const std::string archive = make_zip(sample_build());
  auto expected = files_of(sample_build());
  expected.erase("../outside.txt");
  struct Case {
    const char* name;
    Misbehave misbehave;
    std::optional<int> downloads;  // requests on the download URL, when fixed
    std::string message;           // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"honest ranges", Misbehave::kNone, 2, ""},
      {"ranges ignored: the whole archive from the first answer", Misbehave::kIgnoreRanges, 1, ""},
      // tail, range; tail, range; whole
      {"wrong content-range", Misbehave::kWrongRange, 5, ""},
      {"body shorter than the range", Misbehave::kShortBody, 5, ""},
      {"another build on every request", Misbehave::kNewEtagEachTime, 5, ""},
      {"another build once: start over", Misbehave::kNewEtagOnce, 4, ""},
      {"error status", Misbehave::kForbidden, 1, "server returned 403 Forbidden: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() / "data");
    RangeServer server(archive, c.misbehave);
    auto done = update(server);
    if (c.downloads) {
      EXPECT_EQ(server.downloads(), *c.downloads);
    }
    if (!c.message.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.message);
      EXPECT_EQ(testing::read_installed_version(game_), std::nullopt);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree(), expected);
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "data" / "outside.txt"));
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->entries.size(), 5u);
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kQuick).empty());
  }
}

// A build of many small files whose directory is larger than the tail the first request reads.
std::vector<ZipEntry> many_files(int count, unsigned seed) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({"assets/a-rather-long-directory-name/file-" + std::to_string(i) + ".dat",
                       noise(3000, seed + unsigned(i))});
  return entries;
}

TEST_F(RangeUpdate, OnlyWhatChangedIsFetchedOverKeptAliveConnections) {
  auto v1 = many_files(1500, 0);
  RangeServer server(make_zip(v1));
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(v1));
  std::filesystem::create_directories(game_ / "saves");
  testing::write_text(game_ / "saves" / "slot1", "mine");  // only the player's

  // 15 files (1%) change, one is new; the second update fetches about that share.
  auto v2 = v1;
  for (int i = 0; i < 1500; i += 100) v2[std::size_t(i)].content = noise(3000, 99999 + unsigned(i));
  v2.push_back({"new.txt", "new"});
  const std::string archive = make_zip(v2);
  server.publish(archive);
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree().size(), v2.size() + 1);
  EXPECT_EQ(testing::read_text(game_ / "saves" / "slot1"), "mine");
  for (int i = 0; i < 1500; i += 100)
    EXPECT_EQ(testing::read_text(game_ / v2[std::size_t(i)].name), v2[std::size_t(i)].content);
  EXPECT_EQ(testing::read_text(game_ / "new.txt"), "new");
  // Tail, the rest of the directory, and the changed entries; one connection for them all.
  const std::uint64_t directory = 1501 * (46 + 64);
  EXPECT_LT(server.bytes(), directory + 16 * 4000 + 70000) << "of " << archive.size();
  // Kept alive: a few connections for many ranges, never one per range.
  EXPECT_LE(server.connections(), 2 + int(ranges::kConnections))
      << "one for the version, a few for the download, one to confirm the version";

  // Nothing changed: only the directory is read.
  server.publish(archive);
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_LT(server.bytes(), directory + 70000);
}

// The install's records are matched to the new build by name whatever order either lists its
// files in: a build that reverses its order and drops a file still fetches only what changed, and
// records every file, so that the next update finds nothing to fetch.
TEST_F(RangeUpdate, ABuildInAnotherOrderFetchesOnlyWhatChangedAndRecordsEveryFile) {
  auto v1 = many_files(1500, 0);
  RangeServer server(make_zip(v1));
  ASSERT_TRUE(update(server));
  auto v2 = v1;
  v2.erase(v2.begin() + 7);  // gone from the build (the file stays, as with any file it left)
  std::reverse(v2.begin(), v2.end());
  for (std::size_t i = 0; i < v2.size(); i += 100) v2[i].content = noise(3000, 5000 + unsigned(i));
  const std::string archive = make_zip(v2);
  server.publish(archive);
  server.reset_counts();
  ASSERT_TRUE(update(server));
  const std::uint64_t directory = 1500 * (46 + 64);
  EXPECT_LT(server.bytes(), directory + 15 * 4000 + 70000) << "of " << archive.size();
  auto expected = files_of(v2);
  expected[v1[7].name] = v1[7].content;
  EXPECT_EQ(tree(), expected);
  auto manifest = testing::current_install_manifest(game_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entries.size(), v2.size());
  EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());

  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_LT(server.bytes(), directory + 70000);
}

// With several ranges in flight, each part is still checked as it comes: one that answers with
// other bytes than asked for is refused (the update starts over), the bytes still reach the
// unpacker in archive order, and the progress reported only grows.
TEST_F(RangeUpdate, RangesInFlightAreEachCheckedAndDeliveredInOrder) {
  auto v1 = many_files(1500, 0);
  auto v2 = v1;
  // 15 ranges: changed entries too far apart to be fetched as one.
  for (int i = 0; i < 1500; i += 100) v2[std::size_t(i)].content = noise(3000, 4242 + unsigned(i));
  const std::string archive = make_zip(v2);
  RangeServer server(make_zip(v1));
  for (Misbehave misbehave : {Misbehave::kNone, Misbehave::kWrongRangeOnce}) {
    SCOPED_TRACE(misbehave == Misbehave::kNone ? "honest" : "one lying part");
    std::filesystem::remove_all(scratch_.path() / "data");
    server.misbehave(Misbehave::kNone);
    server.publish(make_zip(v1));
    ASSERT_TRUE(update(server));
    server.publish(archive);
    server.misbehave(misbehave);
    server.reset_counts();
    const std::size_t events_before = app_.events().size();
    auto done = update(server);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree(), files_of(v2));
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    EXPECT_GT(server.connections(), 3) << "more than one connection for the ranges";
    // The tail, the directory and 15 ranges; a lie costs one start over (never the whole archive).
    EXPECT_GE(server.downloads(), misbehave == Misbehave::kNone ? 17 : 19);
    EXPECT_LT(server.bytes(), 2 * (1501 * (46 + 64) + 15 * 4000 + 70000));
    if (misbehave != Misbehave::kNone) continue;  // a start over counts from 0 again
    std::uint64_t last = 0, total = 0;
    const auto events = app_.events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].first != "download-progress") continue;
      auto progress = Json::parse(events[i].second);
      const std::uint64_t downloaded = progress["downloaded"];
      total = progress["total"];
      EXPECT_GE(downloaded, last);
      EXPECT_LE(downloaded, total);
      last = downloaded;
    }
    EXPECT_GT(total, 15u * 500);
    EXPECT_EQ(last, total);
  }
}

// A date or a weak ETag never goes into If-Range (a server answers those with the whole archive);
// every part is still checked against the validator, by the header it came from.
TEST_F(RangeUpdate, OnlyAStrongEtagGoesIntoIfRangeAndEveryValidatorStillGuardsTheParts) {
  auto v1 = many_files(600, 0);
  auto v2 = v1;
  for (int i = 0; i < 600; i += 100) v2[std::size_t(i)].content = noise(3000, 7777 + unsigned(i));
  const std::string archive = make_zip(v2);
  struct Case {
    const char* name;
    Validators validators;
    Misbehave misbehave;
  };
  const Case cases[] = {
      {"strong ETag", Validators::kStrongEtag, Misbehave::kNone},
      {"date only", Validators::kDateOnly, Misbehave::kNone},
      {"weak ETag, then strong, and a date", Validators::kWeakEtagFirstAndDate, Misbehave::kNone},
      {"weak ETag, then strong", Validators::kWeakEtagFirstOnly, Misbehave::kNone},
      {"date only, republished during the update", Validators::kDateOnly, Misbehave::kNewEtagOnce},
      {"weak ETag only, republished during the update", Validators::kWeakEtagFirstOnly,
       Misbehave::kNewEtagOnce},
  };
  std::map<Validators, int> undisturbed_downloads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() / "data");
    RangeServer server(make_zip(v1));
    server.validators(c.validators);
    ASSERT_TRUE(update(server));
    EXPECT_EQ(tree(), files_of(v1));
    server.publish(archive);
    server.misbehave(c.misbehave);
    server.reset_counts();
    auto done = update(server);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree(), files_of(v2));
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    if (c.misbehave == Misbehave::kNone) {
      // The directory and the six changed entries, never the whole archive.
      EXPECT_LT(server.bytes(), 601 * (46 + 64) + 7 * 4000 + 70000) << "of " << archive.size();
      undisturbed_downloads[c.validators] = server.downloads();
    } else {
      EXPECT_GT(server.downloads(), undisturbed_downloads.at(c.validators))
          << "the republished build is noticed and the update starts over";
    }
    // Never a date or a weak ETag (a restart after a weak one may meet the strong one).
    const auto if_ranges = server.if_ranges();
    for (const auto& value : if_ranges) EXPECT_TRUE(value.starts_with("\"build-")) << value;
    if (c.validators == Validators::kStrongEtag) {
      EXPECT_FALSE(if_ranges.empty());
    }
  }
}

TEST_F(RangeUpdate, RefetchAndUnknownInstallsCheckTheFilesThemselves) {
  auto build = many_files(20, 0);
  RangeServer server(make_zip(build));
  ASSERT_TRUE(update(server));
  const std::uint64_t one_file = 4000;

  // Same size and identity kept, different bytes: only naming it brings it back.
  const auto file = game_ / build[3].name;
  auto changed = build[3].content;
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  auto stamp = std::filesystem::last_write_time(file);
  testing::write_text(file, changed);
  std::filesystem::last_write_time(file, stamp);
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(testing::read_text(file), changed) << "the manifest says it is in place";
  const std::vector<std::string> refetch = {build[3].name};
  ASSERT_TRUE(update(server, refetch));
  EXPECT_EQ(testing::read_text(file), build[3].content);

  // No manifest: every file is checked by its CRC-32, and only the damaged one is fetched.
  std::filesystem::remove(testing::manifest_path(game_));
  testing::write_text(file, changed);
  std::filesystem::remove(game_ / build[7].name);
  server.reset_counts();
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(build));
  EXPECT_LT(server.bytes(), 70000 + 2 * one_file);
  EXPECT_TRUE(testing::current_install_manifest(game_));
}

// Over an installed build, what arrived before the cut waits checked in the staging folder and the
// old build stays whole; a first install takes it in place and says it is unfinished. Either way
// the next run fetches only what is missing.
TEST_F(RangeUpdate, ACutConnectionResumesWithWhatIsMissing) {
  auto build = many_files(200, 0);
  const std::string archive = make_zip(build);
  const Tree new_files = files_of(build);
  const auto old_build = many_files(200, 9000);
  for (const bool over_old : {false, true}) {
    SCOPED_TRACE(over_old ? "over an installed build" : "first install");
    std::filesystem::remove_all(scratch_.path() / "data");
    if (over_old) {
      RangeServer old_server(make_zip(old_build));
      ASSERT_TRUE(update(old_server));
    }
    RangeServer server(archive, Misbehave::kCutOnce);
    auto cut = update(server);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "error decoding response body");
    std::size_t written = 0;
    if (over_old) {
      EXPECT_EQ(testing::read_installed_version(game_), "2.0");  // the old one's number
      EXPECT_EQ(tree(), files_of(old_build));
      EXPECT_FALSE(testing::unfinished_update(game_));
      for (const auto& item : std::filesystem::directory_iterator(testing::staging_dir(game_)))
        written += item.is_regular_file();
    } else {
      EXPECT_EQ(testing::read_installed_version(game_), std::nullopt);
      EXPECT_EQ(testing::unfinished_update(game_), "2.0");
      const Tree in_place = tree();
      for (const auto& [name, content] : in_place) {
        const auto expected = new_files.find(name);
        ASSERT_NE(expected, new_files.end()) << name;
        EXPECT_EQ(content, expected->second) << name;
      }
      written = in_place.size();
    }
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, build.size());

    server.reset_counts();
    ASSERT_TRUE(update(server));
    EXPECT_EQ(tree(), new_files);
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    EXPECT_FALSE(testing::unfinished_update(game_));
    EXPECT_LT(server.bytes(), archive.size() * 3 / 4) << "the first half is not fetched again";
  }
}

// A build published while an update runs: the update starts over on the new build and records the
// version whose bytes it installed, never the one it asked for first.
TEST_F(RangeUpdate, ABuildPublishedDuringTheUpdateIsRecordedUnderItsOwnVersion) {
  auto v2 = many_files(30, 0), v3 = many_files(30, 500);
  RangeServer server(make_zip(v2));
  ASSERT_TRUE(update(server));
  v2[4].content = noise(3000, 777);
  server.publish(make_zip(v2));
  server.publish_during_update(make_zip(v3), "3.0");
  ASSERT_TRUE(update(server));
  EXPECT_EQ(tree(), files_of(v3));
  EXPECT_EQ(testing::read_installed_version(game_), "3.0");
  auto manifest = testing::current_install_manifest(game_);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());
}

// The end records in their other forms: ZIP64, and bytes joined in front of the archive without
// its offsets moved (the stated directory offset then lies outside the tail, and is read with a
// range of its own).
TEST_F(RangeUpdate, Zip64AndPrefixedArchives) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ZIP64, stored", make_zip(sample_build(), {.zip64 = true, .stored = true})},
      {"200 KB prefix", std::string(200000, 'x') + make_zip(sample_build())},
  };
  for (const auto& [name, archive] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(scratch_.path() / "data");
    RangeServer server(archive);
    auto done = update(server);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::read_text(game_ / "readme.txt"), "later entries win");
    EXPECT_EQ(testing::read_text(game_ / "data/big.bin"), sample_build()[2].content);
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
  }
}

TEST_F(RangeUpdate, ADirectoryWithOverlappingOrOutsideEntriesIsRefused) {
  const std::string archive = make_zip({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}}, {.stored = true});
  // The second entry's local header offset: at the first's, or past the directory.
  const std::size_t second_record = archive.find(std::string("PK\x01\x02", 4), 0) + 46 + 5;
  ASSERT_EQ(archive.substr(second_record, 4), std::string("PK\x01\x02", 4));
  for (std::uint32_t offset : {0u, 5000u}) {
    SCOPED_TRACE(offset);
    std::string bad = archive;
    bad.replace(second_record + 42, 4, le(offset, 4));
    RangeServer server(bad);
    auto done = update(server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "invalid Zip archive: the data of entry " +
                                std::string(offset ? "1" : "0") +
                                " overlaps another entry or lies outside the file");
    EXPECT_FALSE(std::filesystem::exists(game_ / "a.txt"));
  }
}

// A server that claims a 4 GiB archive whose end record promises a 3 GiB central directory: the
// claim is refused from the tail alone, without asking for a byte of the directory.
TEST_F(RangeUpdate, AHugeCentralDirectoryIsRefusedBeforeItIsFetched) {
  const std::uint64_t total = (std::uint64_t(4) << 30) + 1000;
  const std::uint64_t directory_size = std::uint64_t(3) << 30;
  std::string tail(ranges::kTailRequest - 22, '\0');
  tail += std::string("PK\x05\x06", 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) +
          le(directory_size, 4) + le(total - 22 - directory_size, 4) + le(0, 2);
  std::atomic<int> later_requests{0};
  RawHttpServer server([&](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/client/latest")
      return c.send("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n{\"version\":\"2.0\"}");
    EXPECT_EQ(r.header("range"), "bytes=-" + std::to_string(ranges::kTailRequest));
    c.send("HTTP/1.1 206 Partial Content\r\netag: \"big\"\r\ncontent-range: bytes " +
           std::to_string(total - ranges::kTailRequest) + "-" + std::to_string(total - 1) + "/" +
           std::to_string(total) + "\r\ncontent-length: " + std::to_string(tail.size()) +
           "\r\n\r\n" + tail);
    while (!c.read_request().empty()) ++later_requests;
  });
  auto done = update_by_ranges(app_, "tok", {}, server.base_url());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "unsupported Zip archive: the central directory of 3221225472 bytes exceeds the limit "
            "of 134217728 bytes");
  EXPECT_EQ(later_requests, 0);
  EXPECT_EQ(testing::read_installed_version(game_), std::nullopt);
}

TEST_F(RangeUpdate, AFailedUnpackIsReportedAsItselfWhileBytesStillArrive) {
  // More than the queue holds follows the entry that fails, so the download is still running.
  const std::vector<ZipEntry> build = {{"in-the-way", "x"}, {"after.bin", noise(12 << 20, 5)}};
  RangeServer server(make_zip(build, {.stored = true}));
  std::filesystem::create_directories(game_ / "in-the-way");
  auto done = update(server);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Is a directory (os error 21)");
  EXPECT_EQ(testing::read_installed_version(game_), std::nullopt);
}

// Every method the reader knows, small and large (streamed; Deflate64 through a scratch file),
// and a wrong CRC-32: the same outcome as unpacking the archive from a file.
TEST_F(RangeUpdate, EveryMethodUnpacksAsFromAFile) {
  std::vector<std::filesystem::path> archives;
  for (const char* method : {"stored", "deflate", "deflate64", "bzip2", "lzma", "xz", "zstd"}) {
    archives.push_back(std::filesystem::path(ZIP_FIXTURES) /
                       ("method-" + std::string(method) + ".zip"));
    archives.push_back(std::filesystem::path(ZIP_LARGE) /
                       ("large-" + std::string(method) + ".zip"));
    archives.push_back(std::filesystem::path(ZIP_LARGE) /
                       ("bad-crc-" + std::string(method) + ".zip"));
  }
  for (const auto& archive : archives) {
    if (!std::filesystem::exists(archive)) continue;  // deflate64 has no bad-crc case
    SCOPED_TRACE(archive.filename().string());
    std::filesystem::remove_all(scratch_.path() / "data");
    const auto local = scratch_.path() / "local";
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    auto from_file = install::extract_zip(archive, local);
    RangeServer server(testing::read_text(archive));
    auto done = update(server);
    ASSERT_EQ(bool(done), bool(from_file));
    if (!done) {
      EXPECT_EQ(done.error(), from_file.error());
      continue;
    }
    for (const auto& item : std::filesystem::recursive_directory_iterator(local)) {
      if (!item.is_regular_file()) continue;
      auto name = std::filesystem::relative(item.path(), local);
      EXPECT_TRUE(testing::read_text(game_ / name) == testing::read_text(item.path())) << name;
    }
  }
}

// Small entries are decoded on worker threads, which may finish out of order (a large entry and
// the tiny ones after it); the files still take their names in archive order, so of two damaged
// entries the first is reported, as from a file, and nothing after it is written (here a first
// install, in place).
TEST_F(RangeUpdate, WorkersFinishingOutOfOrderWriteInOrderAndTheFirstDamageIsReported) {
  std::vector<ZipEntry> build;
  for (int i = 0; i < 40; ++i) {
    const std::size_t size = i % 8 == 0 ? (2 << 20) - 1 : 500;  // slow to decode, then quick
    build.push_back({"f" + std::to_string(i), noise(size, 50 + unsigned(i))});
  }
  const std::string good = make_zip(build);
  {
    RangeServer server(good);
    auto done = update(server);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree(), files_of(build));
  }
  std::filesystem::remove_all(scratch_.path() / "data");

  // Entry 16 (a large one) gets a wrong CRC-32; entry 17 right after it, damaged data.
  std::string bad = good;
  const auto crc_of = [](const std::string& content) {
    return le(::crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())), 4);
  };
  const std::string crc = crc_of(build[16].content);
  for (std::size_t at = bad.find(crc); at != std::string::npos; at = bad.find(crc, at + 4))
    bad[at] = char(bad[at] ^ 1);  // in the local header and the directory alike
  const std::size_t data17 = bad.find("f17", bad.find(std::string("PK\x03\x04", 4))) + 3;
  for (std::size_t i = 0; i < 8; ++i) bad[data17 + i] = '\xff';
  const auto archive = scratch_.path() / "bad.zip";
  testing::write_text(archive, bad);
  const auto local = scratch_.path() / "local";
  std::filesystem::create_directories(local);
  auto from_file = install::extract_zip(archive, local);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error(), std::string(zip::kInvalidChecksum));

  RangeServer server(bad);
  auto done = update(server);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), from_file.error());
  EXPECT_EQ(testing::read_installed_version(game_), std::nullopt);
  EXPECT_EQ(testing::unfinished_update(game_), "2.0");
  EXPECT_EQ(tree(), files_of(std::vector<ZipEntry>(build.begin(), build.begin() + 16)))
      << "exactly the entries before the damaged one are in place, checked";
}

TEST_F(RangeUpdate, ARedirectedDownloadAsksTheStaticHostDirectlyWithoutCredentials) {
  auto build = many_files(300, 0);
  RangeServer host(make_zip(build));
  std::atomic<int> downloads{0};
  RawHttpServer backend([&](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/client/latest")
      return c.send("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n{\"version\":\"2.0\"}");
    ++downloads;
    c.send("HTTP/1.1 302 Found\r\nlocation: " + host.base_url() +
           "/build.zip\r\ncontent-length: 0\r\n\r\n");
  });
  // Files 0-99 and 200-299 missing: two ranges after the tail.
  ASSERT_TRUE(update_by_ranges(app_, "tok", {}, backend.base_url()));
  for (std::size_t i = 0; i < build.size(); ++i)
    if (i % 200 < 100) std::filesystem::remove(game_ / build[i].name);
  std::filesystem::remove(testing::manifest_path(game_));
  downloads = 0;
  host.reset_counts();
  ASSERT_TRUE(update_by_ranges(app_, "tok", {}, backend.base_url()));
  EXPECT_EQ(tree(), files_of(build));
  EXPECT_EQ(downloads, 1) << "only the first request goes through the backend";
  EXPECT_EQ(host.downloads(), 3);
  EXPECT_LE(host.connections(), int(ranges::kConnections));
  EXPECT_FALSE(host.saw_authorization());
}

// Many ranges in one request: a host that answers them exactly saves a round trip per range;
// whatever else a host answers (or lies in its multipart body), the update ends with the new
// build byte for byte, the parts it cannot place never taken and, but for a part of another
// build, without starting over.
TEST(RangeUpdateMultirange, LyingMultipartAnswersFallBackWithoutAWrongByte) {
  using testing::Multipart;
  // 12 changed entries, each its own range.
  auto v1 = many_files(1200, 0);
  auto v2 = v1;
  for (int i = 0; i < 1200; i += 100) v2[std::size_t(i)].content = noise(3000, 4242 + unsigned(i));
  const int one_a_range = 2 + 12;  // the tail, the directory and each range
  const std::string old_archive = make_zip(v1);
  const std::string archive = make_zip(v2);
  struct Case {
    const char* name;
    Multipart multipart;
    bool fewer_requests;  // than one a range
    bool starts_over;     // the build counts as changed
  };
  const Case cases[] = {
      {"exact parts", Multipart::kExact, true, false},
      {"only the first range", Multipart::kFirstRangeOnly, false, false},
      {"a part missing", Multipart::kPartMissing, false, false},
      {"parts out of order", Multipart::kOutOfOrder, false, false},
      {"overlapping parts", Multipart::kOverlapping, false, false},
      {"a part of another build", Multipart::kOtherBuild, false, true},
      {"another boundary", Multipart::kWrongBoundary, false, false},
      {"a part longer than asked", Multipart::kPartLonger, false, false},
      {"the whole archive", Multipart::kWhole, false, false},
      {"416", Multipart::kNotSatisfiable, false, false},
      {"a 200 after a 206", Multipart::kExactThenWhole, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    testing::ScopedEnv tmpdir{{{"TMPDIR", scratch.path().string()}}};
    testing::TestFrontEnd app{scratch.path() / "data"};
    const auto game = scratch.path() / "data" / "game";
    // A new server each time: a new host, whose answers are learnt anew.
    RangeServer server(old_archive);
    ASSERT_TRUE(update_by_ranges(app, "tok", {}, server.base_url()));
    server.publish(archive);
    server.multipart(c.multipart);
    server.reset_counts();
    auto done = update_by_ranges(app, "tok", {}, server.base_url());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::installed_files(game), files_of(v2));
    EXPECT_EQ(testing::read_installed_version(game), "2.0");
    if (c.multipart != Multipart::kFirstRangeOnly) {
      EXPECT_GE(server.multirange_requests(), 1);
    }
    if (c.fewer_requests) {
      EXPECT_LT(server.downloads(), one_a_range);
    }
    if (!c.starts_over) {
      // One request of a few ranges more at most; never the whole archive asked for.
      EXPECT_LE(server.downloads(), one_a_range + 1);
      if (c.multipart != Multipart::kWhole && c.multipart != Multipart::kExactThenWhole) {
        EXPECT_LT(server.bytes(), archive.size() / 2);
      }
    }
  }
}

// A directory of more than a megabyte is read in parts at once, each checked as any range is,
// and the connections that read it serve the entries after it.
TEST(RangeUpdateMultirange, ALargeDirectoryIsReadInPartsOverConnectionsKeptForTheEntries) {
  // 5000 entries with long names: a directory of about 1.2 MB.
  std::vector<ZipEntry> v1;
  const std::string folder = "assets/" + std::string(180, 'd') + "/";
  for (int i = 0; i < 5000; ++i)
    v1.push_back({folder + std::to_string(i) + ".dat", noise(64, unsigned(i))});
  auto v2 = v1;
  for (int i = 0; i < 5000; i += 500) v2[std::size_t(i)].content = noise(3000, unsigned(i) + 7);
  const std::string archive = make_zip(v2);
  testing::ScratchDir scratch;
  testing::ScopedEnv tmpdir{{{"TMPDIR", scratch.path().string()}}};
  testing::TestFrontEnd app{scratch.path() / "data"};
  const auto game = scratch.path() / "data" / "game";
  RangeServer server(make_zip(v1));
  server.multipart(testing::Multipart::kExact);
  ASSERT_TRUE(update_by_ranges(app, "tok", {}, server.base_url()));
  for (Misbehave misbehave : {Misbehave::kNone, Misbehave::kWrongRangeOnce}) {
    SCOPED_TRACE(misbehave == Misbehave::kNone ? "honest" : "a part of the directory lies");
    server.publish(archive);
    server.misbehave(misbehave);
    server.reset_counts();
    auto done = update_by_ranges(app, "tok", {}, server.base_url());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::installed_files(game), files_of(v2));
    if (misbehave == Misbehave::kNone) {
      // The tail, the directory in four parts, the 10 entries in fewer requests than ranges.
      EXPECT_LT(server.downloads(), 1 + int(ranges::kConnections) + 10);
      EXPECT_LE(server.connections(), 2 + int(ranges::kConnections));
      server.publish(make_zip(v1));
      ASSERT_TRUE(update_by_ranges(app, "tok", {}, server.base_url()));
    }
  }
}

// An update cut short while it fetched a large entry resumes that entry from the bytes it had,
// over an installed build and as a first install alike; what it kept is gone once it is done.
TEST(RangeUpdateMultirange, AnEntryCutShortResumesFromTheBytesItHas) {
  const std::vector<ZipEntry> build = {{"Quillrun", "#!/bin/sh\n"},
                                       {"data/big.bin", noise(8 << 20, 77)}};
  const std::string archive = make_zip(build);
  for (const bool over_old : {false, true}) {
    SCOPED_TRACE(over_old ? "over an installed build" : "first install");
    testing::ScratchDir scratch;
    testing::ScopedEnv tmpdir{{{"TMPDIR", scratch.path().string()}}};
    testing::TestFrontEnd app{scratch.path() / "data"};
    const auto game = scratch.path() / "data" / "game";
    if (over_old) {
      RangeServer old_server(make_zip({{"Quillrun", "old"}, {"data/big.bin", "old"}}));
      ASSERT_TRUE(update_by_ranges(app, "tok", {}, old_server.base_url()));
    }
    RangeServer server(archive, Misbehave::kCutOnce);
    auto cut = update_by_ranges(app, "tok", {}, server.base_url());
    ASSERT_FALSE(cut);
    server.reset_counts();
    ASSERT_TRUE(update_by_ranges(app, "tok", {}, server.base_url()));
    EXPECT_EQ(testing::installed_files(game), files_of(build));
    // The tail, and the half the cut run did not get.
    EXPECT_LT(server.bytes(), archive.size() * 6 / 10);
    const auto staging = testing::staging_dir(game);
    if (std::filesystem::exists(staging)) {
      for (const auto& item : std::filesystem::directory_iterator(staging))
        EXPECT_FALSE(item.path().filename().string().starts_with("partial-")) << item.path();
    }
  }
}

// The number of connections follows the throughput: doubled while each stretch brings more than
// the best so far, up to the most; held while it stays about the same; cut back, never below
// two, when it falls well under the best.
TEST(ConnectionLimit, GrowsWhileThroughputGrowsAndBacksOffWhenItFalls) {
  struct Case {
    const char* name;
    std::vector<std::size_t> per_stretch;  // bytes that arrive in each half second
    std::size_t limit;                     // after the last
  };
  const Case cases[] = {
      {"the link fills as connections are added", {100, 200, 400, 800, 1600, 3200}, 16},
      {"more connections bring nothing", {100, 105, 100, 110}, 8},
      {"a slow link swamped", {100, 200, 400, 100, 100, 100, 100, 100, 100, 100, 100}, 2},
      {"a dip that comes back", {100, 200, 120, 200}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ranges::ConnectionLimit limit;
    EXPECT_EQ(limit.limit(), ranges::kConnections);
    auto now = std::chrono::steady_clock::time_point{};
    (void)limit.arrived(0, now);
    for (std::size_t bytes : c.per_stretch) {
      now += std::chrono::milliseconds(250);
      EXPECT_FALSE(limit.arrived(bytes / 2, now));
      now += std::chrono::milliseconds(250);
      (void)limit.arrived(bytes - bytes / 2, now);
    }
    EXPECT_EQ(limit.limit(), c.limit);
  }
}

}  // namespace
}  // namespace cairnlight
