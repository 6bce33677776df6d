#include <fstream>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install_probe.hpp"
#include "platform/fs.hpp"
#include "session.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::read_text;
using testing::write_text;

// A file rewritten at a path that shares its data with another name (a hard link, planted or
// left behind) gets data of its own; the other name keeps what it had.
TEST(OpenForRewrite, AHardLinkedPathGetsAFreshFile) {
  testing::ScratchDir scratch;
  const auto other = scratch.path() / "other";
  const auto file = scratch.path() / "archive.zip";
  write_text(other, "keep me");
  std::filesystem::create_hard_link(other, file);

  auto fd = platform::open_for_rewrite(file);
  ASSERT_TRUE(fd) << fd.error().text;
  constexpr std::string_view kNew = "new";
  ASSERT_TRUE(platform::write_all(fd->get(), kNew));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(read_text(other), "keep me");
  EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
}

// The launcher's own files read only as regular files within their caps; anything else at their
// paths reads as nothing (a FIFO without a writer would hang an open that waits), as a damaged
// file does.
TEST(OwnFiles, AnythingButASmallRegularFileReadsAsNothing) {
  testing::ScratchDir scratch;
  const auto data = scratch.path() / "data";
  const auto game = data / "game";
  testing::TestFrontEnd app(data);
  struct Reader {
    const char* name;
    std::filesystem::path path;
    std::string valid;
    std::size_t cap;
    bool at_cap;  // worth reading one of exactly the cap
    std::function<bool()> reads;
  };
  const Reader readers[] = {
      {"session", data / "launcher_session.json", R"({"access":"a","refresh":"r"})",
       std::size_t(1) << 20, true, [&] { return session::load_launcher_session(app).has_value(); }},
      {"version", game / install::kVersionFileName, R"({"version":"1.0"})",
       install::kMaxVersionFileSize, true,
       [&] { return testing::read_installed_version(game).has_value(); }},
  };
  const auto elsewhere = scratch.path() / "elsewhere.json";
  auto padded = [](const std::filesystem::path& file, const std::string& json, std::size_t size) {
    std::ofstream out(file, std::ios::binary);
    out << json;
    const std::string spaces(std::size_t(1) << 20, ' ');
    for (std::size_t left = size - json.size(); left > 0;) {
      const std::size_t n = std::min(left, spaces.size());
      out.write(spaces.data(), std::streamsize(n));
      left -= n;
    }
  };
  struct Case {
    const char* what;
    std::function<void(const Reader&)> plant;
    bool read;
  };
  const Case cases[] = {
      {"a regular file", [](const Reader& r) { testing::write_text(r.path, r.valid); }, true},
      {"a FIFO", [](const Reader& r) { ASSERT_EQ(::mkfifo(r.path.c_str(), 0600), 0); }, false},
      {"a link to a good file",
       [&](const Reader& r) {
         testing::write_text(elsewhere, r.valid);
         std::filesystem::create_symlink(elsewhere, r.path);
       },
       false},
      {"a link to /dev/zero",
       [](const Reader& r) { std::filesystem::create_symlink("/dev/zero", r.path); }, false},
      {"a directory", [](const Reader& r) { std::filesystem::create_directory(r.path); }, false},
      {"one byte over the cap", [&](const Reader& r) { padded(r.path, r.valid, r.cap + 1); },
       false},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.what);
      std::filesystem::remove_all(data);
      std::filesystem::create_directories(game);
      c.plant(reader);
      EXPECT_EQ(reader.reads(), c.read);
    }
    if (reader.at_cap) {
      SCOPED_TRACE(std::string(reader.name) + ": exactly the cap");
      std::filesystem::remove_all(data);
      std::filesystem::create_directories(game);
      padded(reader.path, reader.valid, reader.cap);
      EXPECT_TRUE(reader.reads());
    }
  }
}

}  // namespace
}  // namespace cairnlight
