#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chunks/index.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "platform/zip/archive.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace cairnlight::install {
namespace {

using testing::make_zip;
using testing::read_text;
using testing::write_text;

class ManifestTest : public ::testing::Test {
 protected:
  cairnlight::testing::ScratchDir scratch;
  std::filesystem::path data = scratch.path() / "data";
  std::filesystem::path game = data / "game";
  std::filesystem::path archive = scratch.path() / "build.zip";

  // Unpacks a small build the way an update does and records it.
  InstallManifest install_build() {
    write_text(archive, make_zip({{"Quillrun", "#!/bin/sh\n"},
                                  {"data/", ""},
                                  {"data/one.dat", std::string(5000, 'a')},
                                  {"README.txt", "old"},
                                  {"bin/../README.txt", "later wins"},
                                  {"../outside.txt", "skipped"}},
                                 {.stored = true}));
    EXPECT_TRUE(extract_zip(archive, game));
    EXPECT_TRUE(write_installed_version(game, "2.0"));
    EXPECT_TRUE(record_install_manifest(archive, game, "2.0"));
    auto manifest = current_install_manifest(game);
    EXPECT_TRUE(manifest);
    return manifest.value_or(InstallManifest{});
  }

  std::vector<std::pair<std::string, FileState>> problems(const InstallManifest& manifest,
                                                          VerifyMode mode) {
    std::vector<std::pair<std::string, FileState>> found;
    for (auto& problem : verify_install(game, manifest, mode))
      found.emplace_back(problem.name, problem.state);
    return found;
  }
};

TEST(ContainedFilePath, FollowsTheUnpack) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Quillrun", "Quillrun"},        {"bin/./game", "bin/game"},
      {"bin/../game.dat", "game.dat"}, {"a//b", "a/b"},
      {"../game.dat", std::nullopt},   {"bin/../../game.dat", std::nullopt},
      {"/etc/game.dat", std::nullopt}, {"C:game.dat", std::nullopt},
      {"bin/..", std::nullopt},  // names a directory
      {"bin/", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(contained_file_path(name), expected) << name;
}

TEST_F(ManifestTest, RecordedBesideTheGameWithTheUnpacksNames) {
  InstallManifest manifest = install_build();
  EXPECT_TRUE(std::filesystem::exists(data / kManifestFileName));
  EXPECT_FALSE(std::filesystem::exists(data / "install_manifest.json.tmp"));
  std::vector<ArchiveFile> files;
  for (const auto& entry : manifest.entries) files.push_back(entry.entry);
  auto crc = [](std::string_view text) {
    return zip::crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  EXPECT_EQ(files, (std::vector<ArchiveFile>{{"Quillrun", 10, crc("#!/bin/sh\n")},
                                             {"data/one.dat", 5000, crc(std::string(5000, 'a'))},
                                             {"README.txt", 10, crc("later wins")}}));
  struct stat info {};
  ASSERT_EQ(::stat((game / "data/one.dat").c_str(), &info), 0);
  EXPECT_EQ(manifest.entries[1].inode, info.st_ino);
  EXPECT_EQ(manifest.entries[1].file_size, 5000u);
  EXPECT_EQ(manifest.entries[1].mtime_ns,
            std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);

  // Written and read back whole, extreme values included.
  manifest.entries.push_back({{"x/y", ~std::uint64_t(0), 0xffffffff}, 1, -5, 7, {}});
  ASSERT_TRUE(write_install_manifest(game, manifest));
  EXPECT_EQ(read_install_manifest(game), manifest);
}

TEST_F(ManifestTest, MissingDamagedOrForAnotherVersionIsUnknown) {
  std::filesystem::create_directories(game);
  EXPECT_EQ(read_install_manifest(game), std::nullopt);
  const std::string entry =
      R"({"name":"a","size":1,"crc32":2,"file_size":1,"mtime_ns":3,"inode":4})";
  write_text(data / kManifestFileName, R"({"version":"2.0","entries":[)" + entry + "]}");
  ASSERT_TRUE(read_install_manifest(game)) << "the well-formed form the cases below damage";
  const std::string damaged[] = {
      "",
      R"({"version":"2.0","entries":[)" + entry,  // cut short
      R"({"version":"2.0"})",
      R"({"version":2,"entries":[]})",
      R"({"version":"2.0","entries":[{"name":"a"}]})",
      R"({"version":"2.0","entries":[{"name":"../a","size":1,"crc32":2,"file_size":1,"mtime_ns":3,"inode":4}]})",
      R"({"version":"2.0","entries":[{"name":"a","size":-1,"crc32":2,"file_size":1,"mtime_ns":3,"inode":4}]})",
      R"({"version":"2.0","entries":[{"name":"a","size":1,"crc32":4294967296,"file_size":1,"mtime_ns":3,"inode":4}]})",
  };
  for (const auto& text : damaged) {
    write_text(data / kManifestFileName, text);
    EXPECT_EQ(read_install_manifest(game), std::nullopt) << text;
  }

  InstallManifest manifest = install_build();
  ASSERT_TRUE(write_installed_version(game, "2.1"));
  EXPECT_EQ(current_install_manifest(game), std::nullopt) << "written for another version";
  ASSERT_TRUE(forget_install_manifest(game));
  ASSERT_TRUE(forget_install_manifest(game)) << "already gone";
  EXPECT_EQ(read_install_manifest(game), std::nullopt);
}

TEST_F(ManifestTest, QuickVerifySeesSizeReplacementAndLoss) {
  InstallManifest manifest = install_build();
  EXPECT_TRUE(problems(manifest, VerifyMode::kQuick).empty());
  EXPECT_TRUE(problems(manifest, VerifyMode::kFull).empty());

  write_text(game / "README.txt", "later wins, longer");
  std::string copy = read_text(game / "Quillrun");
  write_text(game / "Quillrun.new", copy);
  std::filesystem::rename(game / "Quillrun.new", game / "Quillrun");  // same bytes, new file
  std::filesystem::remove(game / "data/one.dat");
  using P = std::pair<std::string, FileState>;
  EXPECT_EQ(problems(manifest, VerifyMode::kQuick),
            (std::vector<P>{{"Quillrun", FileState::kDifferent},
                            {"data/one.dat", FileState::kMissing},
                            {"README.txt", FileState::kDifferent}}));
  // Bytes alone decide a full verify: the replaced copy is intact.
  EXPECT_EQ(problems(manifest, VerifyMode::kFull),
            (std::vector<P>{{"data/one.dat", FileState::kMissing},
                            {"README.txt", FileState::kDifferent}}));
}

TEST_F(ManifestTest, FullVerifySeesASameSizeChangeThatQuickCannot) {
  InstallManifest manifest = install_build();
  const auto file = game / "data/one.dat";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = read_text(file);
  bytes[2500] = 'b';
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data() + 2500, 1, 2500), 1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);

  EXPECT_TRUE(problems(manifest, VerifyMode::kQuick).empty());
  EXPECT_EQ(
      problems(manifest, VerifyMode::kFull),
      (std::vector<std::pair<std::string, FileState>>{{"data/one.dat", FileState::kDifferent}}));
}

// With the index's hashes kept, they survive the manifest's file and a full verify goes by the
// SHA-256 as well: a file the CRC-32 passes but the SHA-256 does not is different.
TEST_F(ManifestTest, FullVerifyGoesByTheKeptSha256) {
  InstallManifest manifest = install_build();
  auto& entry = manifest.entries[1];
  ASSERT_EQ(entry.entry.name, "data/one.dat");
  const std::string bytes = read_text(game / entry.entry.name);
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
  entry.hashes = FileHashes{platform::sha256(content), chunks::chunk_refs(content)};
  ASSERT_TRUE(write_install_manifest(game, manifest));
  auto read = current_install_manifest(game);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, manifest);
  EXPECT_TRUE(problems(*read, VerifyMode::kFull).empty());

  read->entries[1].hashes->sha256[7] ^= 1;
  auto found = verify_install(game, *read, VerifyMode::kFull);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "data/one.dat");
  EXPECT_EQ(found[0].detail, "content differs");
}

}  // namespace
}  // namespace cairnlight::install
