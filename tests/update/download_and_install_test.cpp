// The window's download-and-install against scripted backends: a failed unpack or a body that
// does not match its digest ends the command with that message, keeps the installed record, and
// frees the update lock for the next run; a download that cannot fit is refused before anything
// is written; the engine is taken only when the latest-version answer offers the build's index;
// a build an update did not finish is neither up to date nor started.
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "install/install.hpp"
#include "install/install_dir.hpp"
#include "install_probe.hpp"
#include "install_tree.hpp"
#include "range_server.hpp"
#include "raw_http_server.hpp"
#include "test_support.hpp"
#include "update/player.hpp"
#include "update/update_check.hpp"
#include "update/whole_archive.hpp"
#include "zip_builder.hpp"

namespace cairnlight {
namespace {

using testing::make_zip;
using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// The backend: "2.0" is the latest version; the build is whatever the case serves.
struct Build {
  std::string body;
  std::string extra_headers;
};

RawHttpServer::Script backend(const Build& build) {
  return [build](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/client/latest")
      return c.send("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n{\"version\":\"2.0\"}");
    c.send("HTTP/1.1 200 OK\r\n" + build.extra_headers +
           "content-length: " + std::to_string(build.body.size()) + "\r\n\r\n" + build.body);
  };
}

class DownloadAndInstall : public ::testing::Test {
 protected:
  std::expected<void, std::string> run(const Build& build) {
    RawHttpServer server(backend(build));
    return download_and_install(app_, "tok", server.base_url());
  }

  testing::ScratchDir scratch_;
  // The archive of the whole-archive path lands in the scratch directory.
  testing::ScopedEnv tmpdir_{{{"TMPDIR", scratch_.path().string()}}};
  testing::TestFrontEnd app_{scratch_.path() / "data"};
  const std::filesystem::path game_ = scratch_.path() / "data" / "game";
  const std::filesystem::path record_ = game_ / "installed_version.json";
  const std::filesystem::path archive_ = scratch_.path() / "quillrun-update.zip";
};

TEST_F(DownloadAndInstall, FailuresPassTheirMessageKeepTheRecordAndFreeTheLock) {
  const std::string not_a_zip = "this is not a zip archive";
  // The unpacking's own message for these bytes, whatever the ZIP reader calls them.
  const std::filesystem::path probe = scratch_.path() / "probe.zip";
  testing::write_text(probe, not_a_zip);
  const auto unpack_failure = install::extract_zip(probe, scratch_.path() / "probe");
  ASSERT_FALSE(unpack_failure);

  const std::string build = make_zip({{"readme.txt", "version two"}}, {.stored = true});
  struct Case {
    const char* name;
    Build build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unpack fails", {not_a_zip, ""}, unpack_failure.error()},
      {"digest does not match",
       {build, "content-digest: sha-256=:ywwBZQCte1GtEVIbud8zCXg1RhcSs9wwxYcsW9qnXtw=:\r\n"},
       "downloaded build does not match its sha-256 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game_);
    std::filesystem::create_directories(game_);
    const std::string old_record = "{\n  \"version\": \"1.0\"\n}\n";
    testing::write_text(record_, old_record);

    auto failed = run(c.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.message);
    EXPECT_EQ(testing::read_text(record_), old_record);
    EXPECT_EQ(testing::read_text(archive_), c.build.body) << "the archive is kept";
    EXPECT_FALSE(std::filesystem::exists(game_ / "readme.txt"));

    // The lock went with the failed run: the next one installs and records.
    auto done = run({build, ""});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    EXPECT_EQ(testing::read_text(game_ / "readme.txt"), "version two");
    EXPECT_FALSE(std::filesystem::exists(archive_));
  }
}

// The declared length is checked against the temporary folder's free space before the archive
// file is created: nothing is written, the record and an earlier archive stay as they were.
TEST_F(DownloadAndInstall, ADownloadThatCannotFitIsRefusedBeforeTheArchiveExists) {
  std::filesystem::create_directories(game_);
  testing::write_text(record_, "{\"version\":\"1.0\"}");
  for (const bool earlier : {false, true}) {
    if (earlier) testing::write_text(archive_, "an earlier archive");
    RawHttpServer server([](RawConnection& c, const RecordedRequest& r) {
      if (r.path == "/client/latest")
        return c.send("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n{\"version\":\"2.0\"}");
      // A petabyte declared, a few bytes sent.
      c.send("HTTP/1.1 200 OK\r\ncontent-length: 1125899906842624\r\n\r\nPK");
    });
    auto refused = download_and_install(app_, "tok", server.base_url());
    ASSERT_FALSE(refused);
    const std::string prefix = "not enough free space: the update needs 1073741824.0 MiB in " +
                               scratch_.path().string() + ", which has ";
    EXPECT_EQ(refused.error().substr(0, prefix.size()), prefix) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" MiB free")) << refused.error();
    EXPECT_EQ(testing::read_installed_version(game_), "1.0");
    if (earlier)
      EXPECT_EQ(testing::read_text(archive_), "an earlier archive");
    else
      EXPECT_FALSE(std::filesystem::exists(archive_));
  }
}

std::vector<testing::ZipEntry> files_changing(int generation) {
  std::vector<testing::ZipEntry> entries = {{"Quillrun", "#!/bin/sh\n"}};
  for (int i = 0; i < 200; ++i)
    entries.push_back(
        {"data/file-" + std::to_string(i) + ".dat",
         testing::noise(4000, unsigned(i) + (i % 50 == 0 ? 1000u * unsigned(generation) : 0u))});
  return entries;
}

// What the latest-version answer offers decides the path: with the index offered, the update of
// a few changed files reads the directory and those entries by ranges; with nothing offered, or
// an index said to be absent, the one whole-archive request, without a range.
TEST_F(DownloadAndInstall, TheEngineOnlyWhenTheIndexIsOffered) {
  struct Case {
    const char* name;
    std::string members;
    bool engine;
  };
  const Case cases[] = {
      {"nothing offered", "", false},
      {"no index", R"(,"builds":{"linux":{"index":false}})", false},
      {"a malformed offer", R"(,"builds":{"linux":{"index":"yes"}})", false},
      {"the index offered", R"(,"builds":{"linux":{"index":true}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() / "data");
    testing::RangeServer server(make_zip(files_changing(0)));
    ASSERT_TRUE(download_and_install(app_, "tok", server.base_url()));
    const std::string archive = make_zip(files_changing(1));
    server.publish(archive);
    server.latest_members(c.members);
    server.reset_counts();
    auto done = download_and_install(app_, "tok", server.base_url());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::installed_files(game_), testing::files_of(files_changing(1)));
    EXPECT_EQ(testing::read_installed_version(game_), "2.0");
    if (c.engine) {
      EXPECT_GT(server.downloads(), 1);
      EXPECT_LT(server.bytes(), archive.size() / 4);
    } else {
      EXPECT_EQ(server.downloads(), 1);
      EXPECT_EQ(server.bytes(), archive.size());
      EXPECT_TRUE(server.if_ranges().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(archive_));
  }
}

// The terminal's whole-archive update cut while the archive streams keeps what came: the next run
// asks for the rest only, tied by If-Range to the first answer's ETag, and the archive so made is
// checked whole against what the latest-version answer names. A build republished meanwhile, an
// answer that is not exactly the rest, or kept bytes that fail the check start over from the
// first byte and install the build served, never a mix.
TEST_F(DownloadAndInstall, TheTerminalsWholeArchiveGoesOnFromWhatACutRunKept) {
  const std::string first_build = make_zip(files_changing(0));
  const std::string second_build = make_zip(files_changing(1));
  const std::uint64_t cut_at = first_build.size() / 2;
  enum class Between { kNothing, kRepublished, kWrongRange, kDamaged };
  struct Case {
    const char* name;
    Between between;
    int then_requests;        // download requests of the second run
    std::uint64_t then_sent;  // their body bytes
  };
  const Case cases[] = {
      {"the same build", Between::kNothing, 1, first_build.size() - cut_at},
      {"republished between the runs", Between::kRepublished, 1, second_build.size()},
      {"another range than the rest", Between::kWrongRange, 2,
       first_build.size() - cut_at - 1 + first_build.size()},
      {"the kept bytes damaged", Between::kDamaged, 2,
       first_build.size() - cut_at + first_build.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() / "data");
    testing::RangeServer server(first_build);
    server.describe(first_build);
    const auto update = [&]() -> std::expected<void, std::string> {
      auto dir = install::InstallDir::open(app_, install::InstallDir::Access::kUpdate, true);
      if (!dir) return std::unexpected(dir.error());
      if (auto locked = dir->lock_for_update(); !locked) return locked;
      auto latest = api_client::latest_build("tok", server.base_url());
      if (!latest) return std::unexpected(latest.error());
      return whole_archive::download_and_install(app_, "tok", *dir, latest->version,
                                                 server.base_url(), latest->archive,
                                                 api_client::Partial::kKeep);
    };
    server.cut_whole_after(cut_at);
    ASSERT_FALSE(update());
    ASSERT_EQ(std::filesystem::file_size(archive_), cut_at);
    std::string served = first_build;
    if (c.between == Between::kRepublished) {
      served = second_build;
      server.publish(second_build);
      server.describe(second_build);
    }
    if (c.between == Between::kWrongRange) server.misbehave(testing::Misbehave::kWrongRange);
    if (c.between == Between::kDamaged) {
      std::string kept = testing::read_text(archive_);
      kept[kept.size() / 2] ^= 1;
      testing::write_text(archive_, kept);
    }
    server.reset_counts();
    auto done = update();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::installed_files(game_),
              testing::files_of(files_changing(c.between == Between::kRepublished ? 1 : 0)));
    EXPECT_EQ(server.bytes(), c.then_sent);
    ASSERT_FALSE(server.ranges().empty());
    EXPECT_EQ(server.ranges().front(), "bytes=" + std::to_string(cut_at) + "-");
    EXPECT_EQ(server.if_ranges(), std::vector<std::string>{"\"build-1\""});
    EXPECT_EQ(server.downloads(), c.then_requests);
    EXPECT_FALSE(std::filesystem::exists(archive_));
    EXPECT_FALSE(std::filesystem::exists(archive_.string() + ".partial"));
  }
}

// The window's whole-archive path stays the one request a backend of the three exchanges
// expects: no range, even with a part a cut terminal run kept lying there, and the archive
// written from its first byte.
TEST_F(DownloadAndInstall, TheWindowsWholeArchiveNeverAsksForARange) {
  const std::string build = make_zip(files_changing(0));
  testing::RangeServer server(build);
  {
    auto dir = install::InstallDir::open(app_, install::InstallDir::Access::kUpdate, true);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->lock_for_update());
    server.cut_whole_after(build.size() / 2);
    ASSERT_FALSE(whole_archive::download_and_install(app_, "tok", *dir, "2.0", server.base_url(),
                                                     std::nullopt, api_client::Partial::kKeep));
  }
  ASSERT_TRUE(std::filesystem::exists(archive_.string() + ".partial"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "cut" : "whole");
    server.reset_counts();
    if (run == 0) server.cut_whole_after(build.size() / 3);
    auto done = download_and_install(app_, "tok", server.base_url());
    EXPECT_EQ(bool(done), run == 1);
    EXPECT_EQ(server.downloads(), 1);
    EXPECT_TRUE(server.ranges().empty());
    EXPECT_TRUE(server.if_ranges().empty());
    EXPECT_EQ(server.bytes(), run == 0 ? build.size() / 3 : build.size());
  }
  EXPECT_EQ(testing::installed_files(game_), testing::files_of(files_changing(0)));
  EXPECT_FALSE(std::filesystem::exists(archive_));
}

// A build whose update did not finish (its unfinished mark, or staged files whose commit another
// update is carrying out) is not up to date even when its record names the latest version, and is
// not started: the terminal's message, and no session file written for it.
TEST_F(DownloadAndInstall, AnUnfinishedBuildIsNotUpToDateAndNotStarted) {
  RawHttpServer server(backend({"", ""}));
  const auto layout = install::Layout::of_game_folder(game_);
  const AuthTokens tokens{"a", "r"};
  std::filesystem::create_directories(game_);
  testing::write_text(game_ / "Quillrun", "#!/bin/sh\n");
  ASSERT_TRUE(testing::write_installed_version(game_, "2.0"));
  const auto up_to_date = [&] {
    auto status = check_update(app_, "tok", server.base_url());
    EXPECT_TRUE(status) << status.error();
    return status && status->up_to_date;
  };
  EXPECT_TRUE(up_to_date());

  testing::write_text(layout.unfinished_mark, "{\"version\":\"2.0\"}");
  EXPECT_FALSE(up_to_date());
  EXPECT_EQ(player::launch_game(app_, tokens).error(),
            "the update to 2.0 did not finish, so the install may hold files of two builds: run "
            "`cairnlight update`");
  EXPECT_FALSE(std::filesystem::exists(game_ / "session.json"));
  std::filesystem::remove(layout.unfinished_mark);

  // A commit pending while another update holds the lock, so nothing finishes it here.
  std::filesystem::create_directories(layout.staging);
  testing::write_text(layout.legacy_journal, "{}");
  int held = ::open(layout.update_lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(up_to_date());
  auto refused = player::launch_game(app_, tokens);
  ::close(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "an update is being put in place, so the install may hold files of two builds: try "
            "again once it is done");
  EXPECT_FALSE(std::filesystem::exists(game_ / "session.json"));
}

}  // namespace
}  // namespace cairnlight
