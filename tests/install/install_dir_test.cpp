// The install's owner: its named state, who may recover what, and records kept current.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_dir.hpp"
#include "install/staging.hpp"
#include "platform/fault.hpp"
#include "platform/zip/archive.hpp"
#include "test_support.hpp"

namespace cairnlight::install {
namespace {

using Access = InstallDir::Access;
using cairnlight::testing::write_text;

ArchiveFile archive_file(const std::string& name, const std::string& content) {
  return {name, content.size(),
          zip::crc32({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})};
}

class InstallDirTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::fault::clear(); }

  InstallDir open(Access access = Access::kInspect) {
    auto dir = InstallDir::open(game, access);
    EXPECT_TRUE(dir) << dir.error();
    return std::move(*dir);
  }

  // Version 1.0 of one file, installed and recorded.
  void install_old() {
    std::filesystem::create_directories(game);
    write_text(game / "a.txt", "old");
    auto dir = open();
    ASSERT_TRUE(dir.record_files("1.0", std::vector{archive_file("a.txt", "old")}));
    ASSERT_TRUE(dir.record_version("1.0"));
  }

  // Version 1.0 installed and a commit to 2.0 cut short after its journal: the first call of the
  // commit's rename loop fails.
  void leave_pending_commit() {
    const ArchiveFile next = archive_file("a.txt", "new");
    const StagedBuild build{"2.0", {next}, {}, {next}, {}};
    for (std::uint64_t n = 1; n < 500; ++n) {
      std::filesystem::remove_all(data);
      install_old();
      auto dir = open();
      auto staging = StagingFolder::open(dir);
      ASSERT_TRUE(staging);
      write_text(staging->path() / staged_name(next), "new");
      platform::fault::fail_call(n, EIO);
      const bool done = dir.commit_staged(build).has_value();
      const bool triggered = platform::fault::triggered();
      platform::fault::clear();
      if (!triggered) break;  // every call of the commit made, none failed
      if (!done && open().commit_pending()) return;
    }
    FAIL() << "no failure left the commit pending";
  }

  cairnlight::testing::ScratchDir scratch;
  std::filesystem::path data = scratch.path() / "data";
  std::filesystem::path game = data / "game";
};

TEST_F(InstallDirTest, EachStateIsToldApart) {
  struct Case {
    const char* what;
    std::function<void()> make;
    InstallState state;
  };
  const Case cases[] = {
      {"nothing there", [] {}, InstallState::kEmpty},
      {"a build recorded with its manifest", [&] { install_old(); }, InstallState::kInstalled},
      {"a version without a manifest",
       [&] {
         install_old();
         ASSERT_TRUE(open().forget_manifest());
       },
       InstallState::kUnknown},
      {"a manifest of another version",
       [&] {
         install_old();
         ASSERT_TRUE(open().record_version("1.1"));
       },
       InstallState::kUnknown},
      {"an in-place install begun",
       [&] {
         install_old();
         ASSERT_TRUE(open().begin_in_place("2.0"));
       },
       InstallState::kUnfinished},
      {"a staged commit cut short", [&] { leave_pending_commit(); }, InstallState::kCommitPending},
      {"an earlier launcher's journal",
       [&] {
         install_old();
         std::filesystem::create_directories(data / "update_staging");
         write_text(data / "update_staging" / "commit.json", "{}");
       },
       InstallState::kCommitPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    c.make();
    if (HasFatalFailure()) return;
    EXPECT_EQ(open().state(), c.state);
  }
}

// Opening for an update is refused while another holds the lock; opening to read then leaves
// what a cut run left to that update, and recovers it once the lock is free.
TEST_F(InstallDirTest, OnlyTheLockHolderRecovers) {
  leave_pending_commit();
  if (HasFatalFailure()) return;
  {
    auto held = UpdateLock::try_take(Layout::of_game_folder(game));
    ASSERT_TRUE(held && *held);
    auto update = InstallDir::open(game, Access::kUpdate);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), "an update is already in progress");
    for (Access access : {Access::kRead, Access::kReadRecovered}) {
      auto reader = open(access);
      EXPECT_EQ(reader.state(), InstallState::kCommitPending);
      EXPECT_EQ(reader.version(), "1.0");
    }
  }
  auto reader = open(Access::kRead);
  EXPECT_EQ(reader.state(), InstallState::kInstalled);
  EXPECT_EQ(reader.version(), "2.0");
  EXPECT_EQ(cairnlight::testing::read_text(game / "a.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(data / "update_staging"));
}

// The records are read once and kept current by the owner's own writes; what another process
// wrote before the lock was taken is read anew when it is.
TEST_F(InstallDirTest, RecordsStayCurrent) {
  install_old();
  auto dir = open(Access::kRead);
  ASSERT_TRUE(dir.begin_in_place("2.0"));
  EXPECT_EQ(dir.unfinished(), "2.0");
  EXPECT_EQ(dir.state(), InstallState::kUnfinished);
  ASSERT_TRUE(dir.finish_in_place("2.0"));
  EXPECT_EQ(dir.version(), "2.0");
  EXPECT_EQ(dir.unfinished(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data / "unfinished_update.json"));

  auto stale = open(Access::kRead);
  ASSERT_TRUE(open().record_version("3.0"));  // another process
  ASSERT_TRUE(open().begin_in_place("4.0"));  // ...and another
  EXPECT_EQ(stale.version(), "2.0") << "read once, at the opening";
  ASSERT_TRUE(stale.lock_for_update());
  EXPECT_EQ(stale.version(), "3.0");
  EXPECT_EQ(stale.unfinished(), "4.0");
  EXPECT_TRUE(stale.holds_update_lock());
  EXPECT_FALSE(InstallDir::open(game, Access::kUpdate)) << "the lock stays held";
}

}  // namespace
}  // namespace cairnlight::install
