// The staged commit's journal and manifest rows in the install state database.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "install_probe.hpp"
#include "platform/fault.hpp"
#include "platform/zip/archive.hpp"
#include "test_support.hpp"

namespace cairnlight::install {
namespace {

// The install asked about afresh on its game folder (install_probe.hpp).
using namespace cairnlight::testing;

using testing::read_text;
using testing::write_text;

ArchiveFile file_of(const std::string& name, const std::string& content) {
  return {name, content.size(),
          zip::crc32({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})};
}

class CommitTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::fault::clear(); }

  // Build 1.0 installed and recorded, in a data directory of its own: keep.txt ("kept") and
  // change.txt ("old").
  void install_old_build() {
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(game);
    write_text(game / "keep.txt", "kept");
    write_text(game / "change.txt", "old");
    ASSERT_TRUE(write_installed_version(game, "1.0"));
    ASSERT_TRUE(record_installed_files(
        game, "1.0", std::vector{file_of("keep.txt", "kept"), file_of("change.txt", "old")}));
  }

  // Stages `content` for `file` as a fetch would.
  void stage(const ArchiveFile& file, const std::string& content) {
    auto folder = StagingFolder::open(inspect(game));
    ASSERT_TRUE(folder);
    write_text(folder->path() / staged_name(file), content);
  }

  cairnlight::testing::ScratchDir scratch;
  std::filesystem::path data = scratch.path() / "data";
  std::filesystem::path game = data / "game";
};

// Every call that changes the disk fails in turn (the database's writes included): the commit
// either changed nothing, manifest included, or left a journal that the next run completes.
TEST_F(CommitTest, AJournalLeftByAFailureIsCompletedByTheNextRun) {
  const ArchiveFile keep = file_of("keep.txt", "kept");
  const ArchiveFile change = file_of("change.txt", "new content"),
                    added = file_of("maps/new.map", "a map");
  FileHashes hashes;
  hashes.sha256 =
      platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>("a map"), std::size_t(5)));
  hashes.chunks.push_back({{}, 5});
  StagedBuild build{"2.0", {change, added}, {"maps/"}, {keep, change, added}, {}};
  build.hashes["maps/new.map"] = hashes;

  std::optional<InstallManifest> old_manifest;
  const auto prepare = [&] {
    install_old_build();
    old_manifest = current_install_manifest(game);
    ASSERT_TRUE(old_manifest);
    stage(change, "new content");
    stage(added, "a map");
    // A chunk the update fetched for a file it built: of no use once the commit is done.
    std::filesystem::create_directories(data / "update_staging" / "chunks");
    write_text(data / "update_staging" / "chunks" / "0000.zst", "chunk");
  };
  const auto expect_new = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(read_installed_version(game), "2.0");
    EXPECT_EQ(read_text(game / "change.txt"), "new content");
    EXPECT_EQ(read_text(game / "maps/new.map"), "a map");
    EXPECT_FALSE(commit_pending(game));
    auto manifest = current_install_manifest(game);
    ASSERT_TRUE(manifest);
    std::vector<ArchiveFile> files;
    for (const auto& entry : manifest->entries) files.push_back(entry.entry);
    EXPECT_EQ(files, build.files);
    EXPECT_EQ(manifest->entries[0], old_manifest->entries[0]) << "an unchanged row stays";
    EXPECT_EQ(manifest->entries[2].hashes, hashes);
    EXPECT_TRUE(verify_install(game, *manifest, VerifyMode::kQuick).empty());
  };

  int pending = 0, unchanged = 0;
  for (std::uint64_t n = 1;; ++n) {
    prepare();
    const std::vector<ManifestEntry> intact = {old_manifest->entries[0]};
    platform::fault::fail_call(n, n % 2 ? EIO : ENOSPC);
    auto done = commit_staged_build(game, build, intact);
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    const std::string when = "call " + std::to_string(n) + " failing";
    if (!triggered) {
      ASSERT_TRUE(done) << done.error();
      expect_new("no failure");
      break;
    }
    if (commit_pending(game)) {
      ++pending;
      auto finished = finish_interrupted_commit(game);
      ASSERT_TRUE(finished) << when << ": " << finished.error();
      EXPECT_TRUE(*finished);
      expect_new(when);
      EXPECT_FALSE(std::filesystem::exists(data / "update_staging")) << when;
    } else if (read_installed_version(game) == "2.0") {
      expect_new(when);  // failed only in the cleanup after the journal was cleared
    } else {
      ++unchanged;
      SCOPED_TRACE(when);
      EXPECT_FALSE(done);
      EXPECT_EQ(read_text(game / "change.txt"), "old");
      EXPECT_FALSE(std::filesystem::exists(game / "maps/new.map"));
      EXPECT_EQ(current_install_manifest(game), old_manifest);
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(pending, 0);
  EXPECT_GT(unchanged, 0);
}

// A power cut can leave the staged files the journal names without their bytes (the names on
// the disk, the data not): the commit the next run finishes checks each against the journal first,
// and one that fails is never installed; the install then says it is unfinished.
TEST_F(CommitTest, AStagedFileTheDiskLostIsNeverInstalled) {
  const ArchiveFile keep = file_of("keep.txt", "kept");
  const ArchiveFile change = file_of("change.txt", "new content"),
                    added = file_of("maps/new.map", "a map");
  const StagedBuild build{"2.0", {change, added}, {"maps/"}, {keep, change, added}, {}};
  const struct {
    const char* what;
    std::string left;  // what the staged new.map holds after the cut
  } cases[] = {{"emptied", ""}, {"the right size, other bytes", "a mqp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The journal written and nothing moved yet: the commit's first rename is where it stopped.
    bool journaled = false;
    for (std::uint64_t n = 1; !journaled; ++n) {
      install_old_build();
      stage(change, "new content");
      stage(added, "a map");
      platform::fault::fail_call(n, EIO);
      (void)commit_staged_build(game, build);
      const bool triggered = platform::fault::triggered();
      platform::fault::clear();
      ASSERT_TRUE(triggered) << "the commit ended before its first rename failed";
      journaled = commit_pending(game) && read_text(game / "change.txt") == "old";
    }
    write_text(staging_dir(game) / staged_name(added), c.left);

    auto finished = finish_interrupted_commit(game);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_FALSE(std::filesystem::exists(game / "maps/new.map"));
    EXPECT_EQ(read_text(game / "change.txt"), "old");
    EXPECT_EQ(read_installed_version(game), "1.0");
    EXPECT_EQ(unfinished_update(game), "2.0") << "the next update must complete it";
    EXPECT_FALSE(commit_pending(game));
  }
}

// An update of one file of many writes about one row's pages, not the manifest: counted as the
// database's writes through the fault seam, against writing the manifest whole.
TEST_F(CommitTest, OneChangedFileWritesOnlyItsRows) {
  std::filesystem::create_directories(game);
  InstallManifest manifest{"1.0", {}};
  for (int i = 0; i < 20000; ++i)
    manifest.entries.push_back(
        {{"f/" + std::to_string(100000 + i) + ".dat", 100, std::uint32_t(i)}, 100, 1, 7, {}});
  ASSERT_TRUE(write_installed_version(game, "1.0"));
  platform::fault::clear();
  ASSERT_TRUE(write_install_manifest(game, manifest));
  const std::uint64_t whole = platform::fault::calls();

  const ArchiveFile change = file_of(manifest.entries[7].entry.name, "changed");
  StagedBuild build{"2.0", {change}, {"f/"}, {}, {}};
  std::vector<ManifestEntry> intact;
  for (const auto& entry : manifest.entries) {
    build.files.push_back(entry.entry.name == change.name ? change : entry.entry);
    if (entry.entry.name != change.name) intact.push_back(entry);
  }
  stage(change, "changed");
  platform::fault::clear();
  ASSERT_TRUE(commit_staged_build(game, build, intact));
  const std::uint64_t one = platform::fault::calls();
  std::printf("file-system writes: manifest of 20000 rows %llu, commit of one file %llu\n",
              static_cast<unsigned long long>(whole), static_cast<unsigned long long>(one));
  EXPECT_LT(one * 5, whole);

  auto after = current_install_manifest(game);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->entries.size(), manifest.entries.size());
  EXPECT_EQ(after->entries[6], manifest.entries[6]);
  EXPECT_EQ(after->entries[7].entry, change) << "in its place in the order";
}

// What a killed unpack leaves (its temporary files, the workers' among them) goes; the build's own
// files, whatever their names, stay.
TEST_F(CommitTest, LeftoverPartsAreRemovedAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> files = {
      {".quillrun-part", true},
      {"data/.quillrun-part-0", true},
      {"data/a/.quillrun-part-17", true},
      {".quillrun-part-", false},
      {".quillrun-part-x1", false},
      {".quillrun-parts", false},
      {"data/.quillrun-part-1.bak", false},
      {"readme.txt", false},
  };
  for (const auto& [name, _] : files) {
    std::filesystem::create_directories((game / name).parent_path());
    write_text(game / name, "x");
  }
  inspect(game).remove_leftover_parts();
  for (const auto& [name, removed] : files)
    EXPECT_EQ(std::filesystem::exists(game / name), !removed) << name;
}

// Whichever call fails while the files are recorded (the database's open included), the rows are
// those of one write or the other, never none.
TEST_F(CommitTest, RecordingFilesKeepsOneSetOfRowsWhicheverCallFails) {
  const ArchiveFile keep = file_of("keep.txt", "kept"), added = file_of("new.txt", "new");
  for (std::uint64_t n = 1;; ++n) {
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(game);
    write_text(game / "keep.txt", "kept");
    write_text(game / "new.txt", "new");
    ASSERT_TRUE(write_installed_version(game, "1.0"));
    ASSERT_TRUE(record_installed_files(game, "1.0", std::vector{keep}));
    const auto before = current_install_manifest(game);
    ASSERT_TRUE(before);
    platform::fault::fail_call(n, n % 2 ? EIO : ENOSPC);
    auto done = record_installed_files(game, "1.0", std::vector{keep, added});
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    SCOPED_TRACE("call " + std::to_string(n) + " failing");
    const auto after = current_install_manifest(game);
    ASSERT_TRUE(after) << "the rows were lost";
    EXPECT_EQ(after->entries.size(), done ? 2u : before->entries.size());
    if (!triggered) break;
  }
}

// A commit left pending, finished by a run whose calls fail in turn: the journal is kept for the
// next run or the commit is done, never given up (which would leave an unmarked mix of builds).
TEST_F(CommitTest, APendingCommitIsNeverGivenUpWhicheverCallFails) {
  const ArchiveFile keep = file_of("keep.txt", "kept");
  const ArchiveFile change = file_of("change.txt", "new content");
  const StagedBuild build{"2.0", {change}, {}, {keep, change}, {}};
  // The first failing call that leaves the commit pending, and so a pending commit to finish.
  std::uint64_t pending_at = 1;
  const auto leave_pending = [&] {
    for (std::uint64_t n = pending_at;; ++n) {
      install_old_build();
      stage(change, "new content");
      platform::fault::fail_call(n, EIO);
      (void)commit_staged_build(game, build, {});
      const bool triggered = platform::fault::triggered();
      platform::fault::clear();
      if (commit_pending(game)) {
        pending_at = n;
        return true;
      }
      if (!triggered) return false;
    }
  };
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_TRUE(leave_pending()) << "no failure left the commit pending";
    platform::fault::fail_call(n, EIO);
    auto finished = finish_interrupted_commit(game);
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    SCOPED_TRACE("call " + std::to_string(n) + " failing");
    if (commit_pending(game)) {
      auto again = finish_interrupted_commit(game);
      ASSERT_TRUE(again) << again.error();
    }
    EXPECT_EQ(read_installed_version(game), "2.0");
    EXPECT_EQ(read_text(game / "change.txt"), "new content");
    if (!triggered || HasFailure()) break;
  }
}

}  // namespace
}  // namespace cairnlight::install
