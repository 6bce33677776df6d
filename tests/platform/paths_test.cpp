/*
 * Pins where temp_dir() puts temporary files under different TMPDIR, XDG_CACHE_HOME and HOME
 * settings, and the error text it gives when the folder cannot be made; each check sets the
 * environment first and works below a scratch directory.
 */
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::ScopedEnv;

TEST(TempDir, TmpdirAsItIsElseAPerUserCacheFolderCreatedOwnerOnly) {
  testing::ScratchDir scratch;
  const std::string root = scratch.path().string();
  const std::string id(platform::kAppIdentifier);
  struct Case {
    const char* what;
    std::optional<std::string> tmpdir, xdg_cache, home;
    std::string expected;
    bool created;  // the per-user folder is made, 0700
  };
  // Rows that create a folder each use a parent of their own (xdg, xdg2, home, home2), so a folder
  // left by an earlier row cannot make a later one pass.
  const Case cases[] = {
      {"TMPDIR set", root + "/shared", root + "/xdg", root + "/home", root + "/shared", false},
      {"TMPDIR unset: XDG_CACHE_HOME", std::nullopt, root + "/xdg", root + "/home",
       root + "/xdg/" + id, true},
      {"TMPDIR empty: XDG_CACHE_HOME", "", root + "/xdg2", root + "/home", root + "/xdg2/" + id,
       true},
      {"relative XDG_CACHE_HOME: home's .cache", std::nullopt, "rel/cache", root + "/home",
       root + "/home/.cache/" + id, true},
      {"no XDG_CACHE_HOME: home's .cache", std::nullopt, std::nullopt, root + "/home2",
       root + "/home2/.cache/" + id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env({{"TMPDIR", c.tmpdir}, {"XDG_CACHE_HOME", c.xdg_cache}, {"HOME", c.home}});
    auto dir = platform::temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
    if (c.created)
      EXPECT_EQ(testing::file_mode(*dir), 0700u);
    else
      EXPECT_FALSE(std::filesystem::exists(*dir));
  }
}

TEST(TempDir, AFileInTheWayOfTheCacheFolderIsTheSystemError) {
  testing::ScratchDir scratch;
  testing::write_text(scratch.path() / "cache", "");
  // Making the cache path itself a folder fails with EEXIST, number 17, since a file has that
  // name; a mkdir one level below it would give ENOTDIR.
  ScopedEnv env(
      {{"TMPDIR", std::nullopt}, {"XDG_CACHE_HOME", (scratch.path() / "cache").string()}});
  auto dir = platform::temp_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace cairnlight
