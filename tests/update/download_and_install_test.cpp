// The whole download-and-install against a scripted backend: a failed unpack or a body that does
// not match its digest ends the command with that message, keeps the installed record, and frees
// the update lock for the next run.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "install/install.hpp"
#include "install_probe.hpp"
#include "raw_http_server.hpp"
#include "test_support.hpp"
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

}  // namespace
}  // namespace cairnlight
