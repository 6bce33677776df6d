// Power cuts as SQLite's crash tests make them (the fault seam's crash mode): at each flush or
// rename point of an update in turn, and once after its end, every write the disk may not have
// yet is dropped and the process ends. What is left must be the old build whole, the new one
// whole, or a state the launcher knows as unfinished (the unfinished mark, a pending commit); a
// version is never recorded over files that are not its build's; and a clean run ends at exactly
// the new build.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "platform/fault.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"
#include "range_server.hpp"
#include "test_bytes.hpp"
#include "test_support.hpp"
#include "update/player.hpp"
#include "update/range_update.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight::crash_test {
namespace {

using testing::files_of;
using testing::make_zip;
using testing::random_text;
using testing::RangeServer;
using testing::Tree;
using testing::ZipEntry;

const std::vector<ZipEntry>& old_build() {
  static const std::vector<ZipEntry> build = {
      {"Quillrun", "#!/bin/sh\necho 1\n"},           {"data/", ""},
      {"data/pack.bin", random_text(1536 << 10, 1)},  // 1 MiB and more: by chunks with an index
      {"data/one.dat", random_text(5000, 2)},        {"data/kept.dat", random_text(4000, 3)},
      {"gone.txt", "only in the old build"},
  };
  return build;
}
const std::vector<ZipEntry>& new_build() {
  static const std::vector<ZipEntry> build = [] {
    std::string pack = old_build()[2].content;
    const std::string edit = random_text(100 << 10, 11);
    pack.replace(pack.size() / 2, edit.size(), edit);
    return std::vector<ZipEntry>{
        {"Quillrun", "#!/bin/sh\necho 2\n"},
        {"data/", ""},
        {"data/pack.bin", pack},
        {"data/one.dat", random_text(5000, 12)},
        {"data/kept.dat", old_build()[4].content},
        {"maps/", ""},
        {"maps/new.map", random_text(3000, 14)},
    };
  }();
  return build;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The build's index and chunks, served where the update looks for them.
void serve_store(RangeServer& server, const std::vector<ZipEntry>& build) {
  chunks::BuildIndex index;
  index.version = "2.0";
  for (const ZipEntry& entry : build) {
    if (entry.name.ends_with('/')) continue;
    const auto bytes = bytes_of(entry.content);
    index.files.push_back({entry.name, bytes.size(), zip::crc32(bytes), platform::sha256(bytes),
                           chunks::chunk_refs(bytes)});
    std::size_t at = 0;
    for (const auto& chunk : index.files.back().chunks) {
      auto stored = chunks::compress_chunk(bytes.subspan(at, chunk.size));
      server.serve_file("/" + chunks::chunk_path(chunk.hash),
                        std::string(stored.begin(), stored.end()));
      at += chunk.size;
    }
  }
  auto encoded = chunks::encode_index(index);
  ASSERT_TRUE(encoded) << encoded.error();
  server.serve_file("/client/download.index", std::string(encoded->begin(), encoded->end()));
}

// The names of the files `tree` lacks or holds with other bytes than `wanted`, or has beyond it.
std::string differences(const Tree& tree, const Tree& wanted) {
  std::vector<std::string> names;
  for (const auto& [name, content] : wanted)
    if (!tree.contains(name) || tree.at(name) != content)
      names.push_back(name + " (" +
                      (tree.contains(name) ? std::to_string(tree.at(name).size()) : "no") +
                      " bytes)");
  for (const auto& [name, content] : tree)
    if (!wanted.contains(name)) names.push_back(name + " (not wanted)");
  return join(names);
}

enum class Path { kRanges, kChunks, kWholeArchive, kFirstInstall };

const char* name_of(Path path) {
  switch (path) {
    case Path::kRanges:
      return "Ranges";
    case Path::kChunks:
      return "Chunks";
    case Path::kWholeArchive:
      return "WholeArchive";
    case Path::kFirstInstall:
      return "FirstInstall";
  }
  return "";
}

class PowerCut : public ::testing::TestWithParam<Path> {
 protected:
  std::expected<void, std::string> update(const RangeServer& server) {
    return GetParam() == Path::kWholeArchive ? download_and_install(app_, "tok", server.base_url())
                                             : update_by_ranges(app_, "tok", {}, server.base_url());
  }
  Tree tree() const {
    return std::filesystem::exists(game_) ? testing::installed_files(game_) : Tree();
  }

  // The update in a child process whose power goes off at its `n`th flush or rename point, or
  // after its end: whether it reached its end.
  bool cut_at(const RangeServer& server, std::uint64_t n) {
    const pid_t child = ::fork();
    if (child == 0) {
      platform::fault::crash_at(n);
      auto done = update(server);
      if (!done)
        std::fprintf(stderr, "point %llu: %s\n", (unsigned long long)n, done.error().c_str());
      platform::fault::crash_now(done ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) &&
                (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == platform::fault::kCrashExit))
        << "point " << n << ": the update failed on its own";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // What the cut left: one build whole, or known as neither.
  void expect_whole_or_known(const std::string& where) {
    SCOPED_TRACE(where);
    const Tree now = tree();
    const Tree new_files = files_of(new_build());
    const bool known_unfinished =
        testing::unfinished_update(game_) || testing::commit_pending(game_);
    if (known_unfinished) return;
    const auto recorded = testing::read_installed_version(game_);
    const auto holds = [&](const Tree& files, std::vector<std::string>& wrong) {
      for (const auto& [name, content] : files)
        if (!now.contains(name) || now.at(name) != content)
          wrong.push_back(name + " (" +
                          std::to_string(now.contains(name) ? now.at(name).size() : 0) + " bytes)");
      return wrong.empty();
    };
    std::vector<std::string> wrong;
    if (recorded == "2.0") {
      EXPECT_TRUE(holds(new_files, wrong))
          << "2.0 is recorded over files that are not its own: " << join(wrong);
    } else if (GetParam() != Path::kFirstInstall) {
      EXPECT_EQ(recorded, "1.0");
      EXPECT_TRUE(holds(files_of(old_build()), wrong))
          << "the old build is no longer whole and nothing says so: " << join(wrong);
    } else {
      EXPECT_FALSE(recorded);
    }
  }

  testing::ScratchDir scratch_{std::filesystem::is_directory("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path()};
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
};

TEST_P(PowerCut, EveryPointLeavesOneBuildWholeOrAKnownStateAndARerunEndsExact) {
  const bool over_old = GetParam() != Path::kFirstInstall;
  RangeServer server(make_zip(old_build()));
  const std::filesystem::path data = scratch_.path() / "data", pristine = scratch_.path() / "old";
  if (over_old) {
    server.publish(make_zip(old_build()), "1.0");
    auto installed = update_by_ranges(app_, "tok", {}, server.base_url());
    ASSERT_TRUE(installed) << installed.error();
    std::filesystem::rename(data, pristine);
  }
  server.publish(make_zip(new_build()), "2.0");
  if (GetParam() == Path::kChunks) serve_store(server, new_build());
  // The copy's files have identities of their own: recorded as the old build, as installed.
  std::vector<install::ArchiveFile> old_records;
  for (const auto& [name, content] : files_of(old_build()))
    old_records.push_back({name, content.size(), zip::crc32(bytes_of(content))});
  const auto restart = [&] {
    std::filesystem::remove_all(data);
    if (!over_old) return;
    std::filesystem::copy(pristine, data, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(testing::record_installed_files(game_, "1.0", old_records));
  };
  Tree expected = files_of(new_build());
  if (over_old) expected["gone.txt"] = "only in the old build";

  std::uint64_t points = 0;
  for (std::uint64_t n = 1;; ++n) {
    restart();
    const bool ended = cut_at(server, n);
    const std::string where = ended ? "after the end" : "at point " + std::to_string(n);
    expect_whole_or_known(where);
    // As the terminal's `status` then `update`: what was cut short is completed first, and the
    // update runs only when the recorded version is not the latest or is marked unfinished.
    auto settled = player::open_install(app_, player::Settle::kBestEffort);
    ASSERT_TRUE(settled) << where << ": " << settled.error();
    const bool unfinished = settled->unfinished().has_value();
    settled = std::unexpected(std::string());  // closed, as a command ends
    expect_whole_or_known(where + ", once settled");
    if (testing::read_installed_version(game_) != "2.0" || unfinished) {
      auto again = update(server);
      ASSERT_TRUE(again) << where << "; then " << again.error();
    }
    EXPECT_EQ(differences(tree(), expected), "") << where;
    EXPECT_EQ(testing::read_installed_version(game_), "2.0") << where;
    EXPECT_FALSE(testing::unfinished_update(game_)) << where;
    auto manifest = testing::current_install_manifest(game_);
    ASSERT_TRUE(manifest) << where;
    EXPECT_TRUE(testing::verify_install(game_, *manifest, install::VerifyMode::kFull).empty())
        << where;
    if (HasFailure() || ended) break;
    ++points;
  }
  EXPECT_GT(points, 3u);
  std::printf("%s: power cut at each of %llu flush and rename points and after the end\n",
              name_of(GetParam()), static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(EveryPath, PowerCut,
                         ::testing::Values(Path::kRanges, Path::kChunks, Path::kWholeArchive,
                                           Path::kFirstInstall),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace cairnlight::crash_test
