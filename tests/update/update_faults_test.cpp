// Updates under failing storage, tested as databases test theirs: every file-system call that
// changes the disk fails in turn, on both update paths, and after each failure the install must
// still be one build or the other (never a lost, cut or third content, never a record that names a
// build that is not there), and a clean run must then end exactly at the new build, fetching only
// what is still missing.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "platform/fault.hpp"
#include "range_fetch.hpp"
#include "range_server.hpp"
#include "test_support.hpp"
#include "update/range_update.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight {
namespace {

using testing::files_of;
using testing::make_zip;
using testing::noise;
using testing::RangeServer;
using testing::Tree;
using testing::ZipEntry;

const std::vector<ZipEntry> kOld = {
    {"Quillrun", "#!/bin/sh\necho 1\n"},   {"data/", ""},
    {"data/big.bin", noise(2500000, 1)},  // above the in-memory limit: streamed
    {"data/one.dat", noise(5000, 2)},      {"data/kept.dat", noise(4000, 3)},
    {"gone.txt", "only in the old build"},
};
const std::vector<ZipEntry> kNew = {
    {"Quillrun", "#!/bin/sh\necho 2\n"},  {"data/", ""},
    {"data/big.bin", noise(2500000, 11)}, {"data/one.dat", noise(5000, 12)},
    {"data/kept.dat", noise(4000, 3)},    {"maps/", ""},
    {"maps/new.map", noise(3000, 14)},
};

enum class Path { kRanges, kWholeArchive };

class UpdateFaults : public ::testing::TestWithParam<Path> {
 protected:
  void TearDown() override { platform::fault::clear(); }

  std::expected<void, std::string> update(const RangeServer& server) {
    return GetParam() == Path::kRanges ? update_by_ranges(app_, "tok", {}, server.base_url())
                                       : download_and_install(app_, "tok", server.base_url());
  }

  // Every file below the install directory but the version record, with its content.
  Tree tree() const { return testing::installed_files(game_); }

  // The two builds' files, made once: the loop compares against them a few hundred times.
  static const Tree& old_build_files() {
    static const Tree files = files_of(kOld);
    return files;
  }
  static const Tree& new_build_files() {
    static const Tree files = files_of(kNew);
    return files;
  }

  // What a failed update may leave: each file old or new, the old build's files all there, the
  // player's file untouched, no temporary file, and a mix of builds never recorded as either.
  void expect_old_or_new(const std::string& failure) {
    SCOPED_TRACE(failure);
    const Tree& old_files = old_build_files();
    const Tree& new_files = new_build_files();
    const Tree now = tree();
    bool all_new = true;
    for (const auto& [name, content] : new_files)
      all_new &= now.contains(name) && now.at(name) == content;
    for (const auto& [name, content] : now) {
      if (name == "saves/slot1") {
        EXPECT_EQ(content, "mine");
        continue;
      }
      const bool is_old = old_files.contains(name) && old_files.at(name) == content;
      const bool is_new = new_files.contains(name) && new_files.at(name) == content;
      EXPECT_TRUE(is_old || is_new)
          << name << " holds a third content (" << content.size() << " bytes)";
    }
    for (const auto& [name, content] : old_files)
      EXPECT_TRUE(now.contains(name)) << name << " of the old build was lost";
    auto recorded = testing::read_installed_version(game_);
    if (recorded == "2.0") {
      EXPECT_TRUE(all_new) << "the new version is recorded over files of the old one";
    } else {
      EXPECT_EQ(recorded, "1.0");
      bool any_new = false;
      for (const auto& [name, content] : now)
        any_new |=
            !(old_files.contains(name) && old_files.at(name) == content) && name != "saves/slot1";
      const bool flagged = testing::unfinished_update(game_) || testing::commit_pending(game_);
      if (any_new) {
        EXPECT_TRUE(flagged) << "a mix of two builds is not known as one";
      }
    }
  }

  // In memory where the machine has it: the loop flushes small files thousands of times, and what
  // is tested is which calls fail and in what order, not the disk.
  testing::ScratchDir scratch_{std::filesystem::is_directory("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path()};
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
};

// The server names "2.0" as the latest version; the old build is recorded as "1.0" by hand.
TEST_P(UpdateFaults, EveryFailingCallLeavesOneBuildOrTheOtherAndARerunEndsExact) {
  const std::string old_archive = make_zip(kOld), new_archive = make_zip(kNew);
  RangeServer server(old_archive);
  // The old build, installed once and copied for every run.
  const std::filesystem::path pristine = scratch_.path() / "pristine";
  ASSERT_TRUE(update(server));
  std::filesystem::rename(game_, pristine);
  std::filesystem::remove_all(scratch_.path() / "data");
  // The old build as recorded, with a player's file beside it.
  const std::vector<install::ArchiveFile> old_records = [] {
    std::vector<install::ArchiveFile> files;
    for (const auto& [name, content] : old_build_files())
      files.push_back({name, content.size(),
                       std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                             uInt(content.size())))});
    return files;
  }();
  const auto prepare = [&] {
    std::filesystem::remove_all(scratch_.path() / "data");
    std::filesystem::create_directories(scratch_.path() / "data");
    std::filesystem::copy(pristine, game_, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(testing::write_installed_version(game_, "1.0"));
    ASSERT_TRUE(testing::record_installed_files(game_, "1.0", old_records));
    std::filesystem::create_directories(game_ / "saves");
    testing::write_text(game_ / "saves" / "slot1", "mine");
  };
  const Tree expected = [] {
    auto files = new_build_files();
    files["gone.txt"] = "only in the old build";  // files only the old build had stay
    files["saves/slot1"] = "mine";
    return files;
  }();
  // What a clean update from the old build to the new one fetches.
  server.publish(new_archive);
  prepare();
  server.reset_counts();
  ASSERT_TRUE(update(server));
  ASSERT_EQ(tree(), expected);
  const std::uint64_t clean_bytes = server.bytes();

  std::uint64_t points = 0;
  for (std::uint64_t n = 1;; ++n) {
    prepare();
    server.reset_counts();

    const int error = n % 2 ? EIO : ENOSPC;
    platform::fault::fail_call(n, error);
    auto done = update(server);
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    if (!triggered) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(tree(), expected);
      break;
    }
    ++points;
    const std::string failure = "call " + std::to_string(n) + " failing with " +
                                (error == EIO ? "EIO" : "ENOSPC") + ": " +
                                (done ? std::string("reported success") : done.error());
    expect_old_or_new(failure);
    if (HasFailure()) return;

    // A clean run finishes the job.
    server.reset_counts();
    auto again = update(server);
    ASSERT_TRUE(again) << failure << "; then " << again.error();
    EXPECT_EQ(tree(), expected) << failure;
    EXPECT_EQ(testing::read_installed_version(game_), "2.0") << failure;
    EXPECT_FALSE(testing::unfinished_update(game_)) << failure;
    EXPECT_FALSE(std::filesystem::exists(testing::staging_dir(game_))) << failure;
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest) << failure;
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty());
    if (GetParam() == Path::kRanges) {
      // Only what was still missing: never more than the changed entries and the directory (read
      // twice when a start-over on a busy machine asks for the tail again).
      EXPECT_LE(server.bytes(), clean_bytes + ranges::kTailRequest) << failure;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(points, 10u);
  std::printf("%s: %llu injection points, each left one build or the other\n",
              GetParam() == Path::kRanges ? "ranges" : "whole archive",
              static_cast<unsigned long long>(points));
}

// The small files of a range update are written by worker threads under temporary names and take
// their names in archive order: whichever call fails, in whichever thread, what is written
// afterwards is the files of the entries before some entry, checked, and no temporary file. Over
// an installed build they wait in the staging folder and the old build stays whole; a first
// install has them in place and says it is unfinished.
class WrittenInOrder : public ::testing::TestWithParam<bool> {  // over an installed build
 protected:
  // Installs `old_build` aside, for restart() to start each run from (over_old only).
  void install_old(const std::vector<ZipEntry>& old_build) {
    if (!over_old) return;
    testing::TestFrontEnd old_app(old_data);
    RangeServer old_server(make_zip(old_build));
    auto installed = update_by_ranges(old_app, "tok", {}, old_server.base_url());
    ASSERT_TRUE(installed) << installed.error();
  }
  // No install, or the old build as installed.
  void restart() {
    std::filesystem::remove_all(data);
    if (over_old) std::filesystem::copy(old_data, data, std::filesystem::copy_options::recursive);
  }

  const bool over_old = GetParam();
  testing::ScratchDir scratch{std::filesystem::is_directory("/dev/shm")
                                  ? std::filesystem::path("/dev/shm")
                                  : std::filesystem::temp_directory_path()};
  testing::ScopedEnv tmpdir{{{"TMPDIR", scratch.path().string()}}};
  const std::filesystem::path data = scratch.path() / "data", old_data = scratch.path() / "old";
  testing::TestFrontEnd app{data};
  const std::filesystem::path game = data / "game";
};

TEST_P(WrittenInOrder, AFailingCallLeavesOnlyTheEntriesBeforeTheFailureWritten) {
  std::vector<ZipEntry> build, old_build;
  for (unsigned i = 0; i < 24; ++i) {
    build.push_back({"data/f" + std::to_string(i), noise(6000 + i, 70 + i)});
    old_build.push_back({"data/f" + std::to_string(i), noise(5000 + i, 170 + i)});
  }
  // The names the entries' files take, in archive order.
  std::vector<std::string> in_order;
  for (const ZipEntry& entry : build)
    in_order.push_back(
        over_old
            ? install::staged_name(
                  {entry.name, entry.content.size(),
                   std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                         uInt(entry.content.size())))})
            : entry.name.substr(entry.name.find('/') + 1));
  install_old(old_build);
  if (HasFatalFailure()) return;
  RangeServer server(make_zip(build));

  std::size_t cut_short = 0;  // failures that left some but not all of the entries written
  for (std::uint64_t n = 1;; ++n) {
    restart();
    platform::fault::fail_call(n, n % 2 ? EIO : ENOSPC);
    auto done = update_by_ranges(app, "tok", {}, server.base_url());
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    if (!triggered) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(testing::installed_files(game), files_of(build));
      break;
    }
    // Once the commit is recorded, the staged files move into place: another test's matter.
    if (done || testing::commit_pending(game)) continue;
    const std::filesystem::path written_to = over_old ? testing::staging_dir(game) : game / "data";
    std::set<std::string> written;
    if (std::filesystem::exists(written_to))
      for (const auto& item : std::filesystem::directory_iterator(written_to))
        written.insert(item.path().filename().string());
    std::size_t before = 0;
    while (before < in_order.size() && written.contains(in_order[before])) ++before;
    EXPECT_EQ(written.size(), before)
        << "call " << n << " failing (" << done.error() << "): " << written.size()
        << " files written, of which the first " << before << " entries in archive order";
    if (over_old) {
      EXPECT_EQ(testing::installed_files(game), files_of(old_build)) << "call " << n;
    } else if (before > 0) {
      EXPECT_EQ(testing::installed_files(game),
                files_of(std::vector<ZipEntry>(build.begin(), build.begin() + long(before))))
          << "call " << n;
      EXPECT_TRUE(testing::unfinished_update(game)) << "call " << n;
    }
    cut_short += before > 0 && before < build.size();
    if (!over_old) {
      // The update over what the first install left (another test's matter over a build).
      auto rerun = update_by_ranges(app, "tok", {}, server.base_url());
      ASSERT_TRUE(rerun) << "call " << n << ": " << rerun.error();
      EXPECT_EQ(testing::installed_files(game), files_of(build)) << "call " << n;
      EXPECT_FALSE(testing::unfinished_update(game)) << "call " << n;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(cut_short, 0u);
}

// A run killed at any moment: what is left is the old build, the new one, a commit the next run
// finishes, or (a first install) an install that says it is unfinished; and the next run ends at
// exactly the new build, with no temporary file left anywhere.
TEST_P(WrittenInOrder, ARunKilledAtAnyMomentIsFinishedByTheNext) {
  std::vector<ZipEntry> build, old_build;
  for (unsigned i = 0; i < 400; ++i) {
    const std::string name = "data/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    build.push_back({name, noise(3000 + i, 300 + i)});
    old_build.push_back({name, noise(2000 + i, 900 + i)});
  }
  build.push_back({"data/big.bin", noise(3 << 20, 5)});  // streamed
  install_old(old_build);
  if (HasFatalFailure()) return;
  RangeServer server(make_zip(build));
  const Tree new_files = files_of(build), old_files = files_of(old_build);
  // The whole run in a child process, killed after `delay` (none: let it finish); whether it
  // finished.
  const auto run_killed = [&](std::optional<std::chrono::microseconds> delay) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto done = update_by_ranges(app, "tok", {}, server.base_url());
      std::_Exit(done ? 0 : 1);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  restart();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_killed(std::nullopt));
  const auto clean = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  constexpr int kKills = 24;
  int cut = 0;     // kills that left neither the old build whole nor the new one
  int midway = 0;  // kills that ended a run after it began changing the install
  for (int k = 0; k < kKills; ++k) {
    restart();
    const Tree start = over_old ? old_files : Tree();
    const auto delay = clean * (k + 1) / (kKills + 1);
    if (run_killed(delay)) continue;
    const Tree left = std::filesystem::exists(game) ? testing::installed_files(game) : Tree();
    midway += left != start || std::filesystem::exists(testing::staging_dir(game)) ||
              testing::unfinished_update(game) || testing::commit_pending(game);
    if (over_old) {
      if (!testing::commit_pending(game)) {
        EXPECT_TRUE(left == old_files || left == new_files) << "killed after " << delay.count();
      }
    } else if (!left.empty()) {
      const bool finished = left == new_files && testing::read_installed_version(game) == "2.0";
      EXPECT_TRUE(finished || testing::unfinished_update(game) || testing::commit_pending(game))
          << "killed after " << delay.count();
    }
    cut += left != old_files && left != new_files;
    auto rerun = update_by_ranges(app, "tok", {}, server.base_url());
    ASSERT_TRUE(rerun) << "killed after " << delay.count() << ": " << rerun.error();
    EXPECT_EQ(testing::installed_files(game), new_files) << "killed after " << delay.count();
    EXPECT_FALSE(testing::unfinished_update(game));
    EXPECT_EQ(testing::read_installed_version(game), "2.0");
    if (HasFailure()) return;
  }
  std::printf(
      "%d of %d kills cut the install between builds, %d a run that had begun changing it\n", cut,
      kKills, midway);
  // Kills that all land before the first change or after the end would check nothing.
  EXPECT_GT(midway, 0) << "no kill ended a run while it changed the install";
}

INSTANTIATE_TEST_SUITE_P(RangeUpdateFaults, WrittenInOrder, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "OverAnInstalledBuild" : "FirstInstall";
                         });

INSTANTIATE_TEST_SUITE_P(BothPaths, UpdateFaults,
                         ::testing::Values(Path::kRanges, Path::kWholeArchive),
                         [](const auto& info) {
                           return info.param == Path::kRanges ? "Ranges" : "WholeArchive";
                         });

}  // namespace
}  // namespace cairnlight
