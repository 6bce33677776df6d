/*
 * Checks the record of what an install unpacked: how it is written, when it is believed and how
 * the files on disk are verified against it. Most tests start from install_build, which unpacks a
 * small archive, records the version and then the manifest, and reads the manifest back. They then
 * change the database, the version record or the game files and compare what the readers return. A
 * manifest counts as current only while its version matches the recorded one, so both records must
 * be kept in step.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install_probe.hpp"
#include "platform/zip/archive.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace cairnlight::install {
namespace {

// The install asked about afresh on its game folder (install_probe.hpp).
using namespace cairnlight::testing;

using testing::make_zip;
using testing::read_text;
using testing::write_text;

// The database lies in data beside the game folder, so removing data resets both. The archive is
// kept outside and survives that.
class ManifestTest : public ::testing::Test {
 protected:
  cairnlight::testing::ScratchDir scratch;
  std::filesystem::path data = scratch.path() / "data";
  std::filesystem::path game = data / "game";
  std::filesystem::path archive = scratch.path() / "build.zip";

  // Unpacks a small build the way an update does and records it.
  InstallManifest install_build() {
    // Six entries leave three recorded files. "data/" is only a directory, "../outside.txt" leaves
    // the game folder and is skipped, and "bin/../README.txt" resolves to README.txt, whose
    // earlier content it replaces.
    write_text(archive, make_zip({{"Quillrun", "#!/bin/sh\n"},
                                  {"data/", ""},
                                  {"data/one.dat", std::string(5000, 'a')},
                                  {"README.txt", "old"},
                                  {"bin/../README.txt", "later wins"},
                                  {"../outside.txt", "skipped"}},
                                 {.stored = true}));
    // EXPECT is used throughout because the ASSERT macros return without a value and so cannot
    // stand in a function that returns one. For the same reason a missing manifest becomes an
    // empty one at the end, after the failure has been noted.
    EXPECT_TRUE(extract_zip(archive, game));
    EXPECT_TRUE(write_installed_version(game, "2.0"));
    EXPECT_TRUE(record_install_manifest(archive, game, "2.0"));
    auto manifest = current_install_manifest(game);
    EXPECT_TRUE(manifest);
    return manifest.value_or(InstallManifest{});
  }

  // Reduces each problem to its name and state so that a test can compare the whole list at once,
  // order included. An empty list means the install matches.
  std::vector<std::pair<std::string, FileState>> problems(const InstallManifest& manifest,
                                                          VerifyMode mode) {
    std::vector<std::pair<std::string, FileState>> found;
    for (auto& problem : verify_install(game, manifest, mode))
      found.emplace_back(problem.name, problem.state);
    return found;
  }
};

TEST(ContainedFilePath, FollowsTheUnpack) {
  // Dots and doubled slashes are folded away, and ".." cancels the component before it. In
  // "bin/../../game.dat" the first ".." cancels bin and the second has nothing left to cancel, so
  // the path is refused. Absolute paths, drive prefixes and names that end at a directory give
  // nullopt too.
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
  EXPECT_TRUE(std::filesystem::exists(data / kStateDatabaseFileName));
  EXPECT_FALSE(std::filesystem::exists(data / kLegacyManifestFileName));
  std::vector<ArchiveFile> files;
  for (const auto& entry : manifest.entries) files.push_back(entry.entry);
  auto crc = [](std::string_view text) {
    return zip::crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Sizes and checksums are those of the content that won: README.txt has the 10 bytes of "later
  // wins", not the 3 of "old".
  EXPECT_EQ(files, (std::vector<ArchiveFile>{{"Quillrun", 10, crc("#!/bin/sh\n")},
                                             {"data/one.dat", 5000, crc(std::string(5000, 'a'))},
                                             {"README.txt", 10, crc("later wins")}}));
  struct stat info {};
  // The entry also holds the unpacked file's identity on disk, checked here against the file
  // system. A quick verify relies on it to notice a replaced file without reading its bytes.
  ASSERT_EQ(::stat((game / "data/one.dat").c_str(), &info), 0);
  EXPECT_EQ(manifest.entries[1].inode, info.st_ino);
  EXPECT_EQ(manifest.entries[1].file_size, 5000u);
  // The seconds are widened to 64 bits before the multiplication, since a present-day time in
  // nanoseconds far exceeds 32 bits.
  EXPECT_EQ(manifest.entries[1].mtime_ns,
            std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);

  // Written and read back whole, extreme values and the index's hashes included.
  manifest.entries.push_back(
      {{"x/y", ~std::uint64_t(0), 0xffffffff}, 1, -5, ~std::uint64_t(0), std::nullopt});
  FileHashes hashes;
  for (std::size_t i = 0; i < hashes.sha256.size(); ++i) hashes.sha256[i] = std::uint8_t(i * 7);
  // The sizes run from 1 to the 32-bit maximum. Each hash is filled with the low byte of its size,
  // giving 1, 0 and 255, so chunks swapped or merged in storage would not compare equal.
  for (std::uint32_t size : {1u, 65536u, 0xffffffffu}) {
    chunks::ChunkRef chunk;
    chunk.hash.fill(std::uint8_t(size));
    chunk.size = size;
    hashes.chunks.push_back(chunk);
  }
  manifest.entries[0].hashes = hashes;
  // Hashes that are present but empty must read back as such and not as nullopt, which the entry
  // pushed above carries.
  manifest.entries[2].hashes = FileHashes{};  // a file of no bytes: no chunks
  ASSERT_TRUE(write_install_manifest(game, manifest));
  EXPECT_EQ(read_install_manifest(game), manifest);
  // Looks the same rows up singly by name, a separate way of reading from the whole manifest
  // compared above. A name without a row gives nullopt.
  auto owner = inspect(game);
  auto state = owner.manifest();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("Quillrun"), manifest.entries[0]);
  EXPECT_EQ(state->find("x/y"), manifest.entries[3]);
  EXPECT_EQ(state->find("nothing"), std::nullopt);
}

// Runs `sql` on the database at `file` as any SQLite client would.
void sql_on(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed open ends only this function, not the test that called it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << " in " << sql;
  // The message stays null when the statement succeeds, and sqlite3_free accepts null.
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST_F(ManifestTest, MissingDamagedForeignOrForAnotherVersionIsUnknown) {
  const auto file = data / kStateDatabaseFileName;
  const auto elsewhere = scratch.path() / "elsewhere.sqlite";
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // The damage ranges from the file as a whole, through the database's identity and schema, to
  // single row values. The last cases leave the database sound but put it behind a link, replace
  // it with a FIFO or change the version beside it. 4294967296 is 2^32, one more than a CRC-32 can
  // be.
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(file); }},
      {"garbage", [&] { write_text(file, std::string(9000, 'x')); }},
      {"empty", [&] { write_text(file, ""); }},
      {"truncated", [&] { std::filesystem::resize_file(file, 4096); }},
      {"another schema", [&] { sql_on(file, "PRAGMA user_version = 7"); }},
      {"another program's", [&] { sql_on(file, "PRAGMA application_id = 1"); }},
      {"a trigger planted",
       [&] { sql_on(file, "CREATE TRIGGER t AFTER DELETE ON files BEGIN SELECT 1; END"); }},
      {"a name the unpack never writes",
       [&] { sql_on(file, "UPDATE files SET name = '../outside.txt' WHERE seq = 1"); }},
      {"a CRC-32 above 32 bits", [&] { sql_on(file, "UPDATE files SET crc32 = 4294967296"); }},
      {"a text where a number goes", [&] { sql_on(file, "UPDATE files SET size = 'big'"); }},
      {"a chunk list cut",
       [&] { sql_on(file, "UPDATE files SET sha256 = zeroblob(32), chunks = zeroblob(35)"); }},
      {"a link to a good one",
       [&] {
         // The good database is moved, not altered, so the link is the only reason left to refuse
         // it.
         std::filesystem::rename(file, elsewhere);
         std::filesystem::create_symlink(elsewhere, file);
       }},
      {"a FIFO",
       [&] {
         // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes
         // here. The reader has to turn it down without hanging.
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"written for another version", [&] { ASSERT_TRUE(write_installed_version(game, "2.1")); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(data);
    // The link case leaves its database outside data, where the removal above does not reach it.
    std::filesystem::remove(elsewhere);
    InstallManifest manifest = install_build();
    ASSERT_EQ(current_install_manifest(game), manifest) << "the intact form the case damages";
    damage();
    EXPECT_EQ(current_install_manifest(game), std::nullopt);
    auto owner = inspect(game);
    auto state = owner.manifest();
    // Damage may show when the manifest is opened or only when a bad row is reached, so either
    // failure is accepted. A walk that reports success over damaged data is not.
    EXPECT_TRUE(!state || !state->for_each([](ManifestEntry&) {})) << "read one row at a time";
    // A new record replaces whatever lay there; a link's target is left alone.
    EXPECT_TRUE(record_install_manifest(archive, game, "2.0"));
    // The last case left the version at 2.1, and the new manifest for 2.0 would not be current
    // beside it. For the other cases this writes the same version again.
    EXPECT_TRUE(write_installed_version(game, "2.0"));
    EXPECT_EQ(current_install_manifest(game), manifest);
  }
  ASSERT_TRUE(forget_install_manifest(game));
  // Forgetting is repeatable: having no manifest to remove counts as success.
  ASSERT_TRUE(forget_install_manifest(game)) << "already gone";
  EXPECT_EQ(read_install_manifest(game), std::nullopt);
}

TEST_F(ManifestTest, AnEarlierLaunchersJsonManifestIsTakenOverOnce) {
  InstallManifest manifest = install_build();
  const auto legacy = data / kLegacyManifestFileName;
  std::string entries;
  // The JSON is built from the manifest just recorded, so the imported result can be compared with
  // it directly. A comma goes before every entry but the first.
  for (const auto& e : manifest.entries)
    entries += std::string(entries.empty() ? "" : ",") + R"({"name":")" + e.entry.name +
               R"(","size":)" + std::to_string(e.entry.size) + R"(,"crc32":)" +
               std::to_string(e.entry.crc32) + R"(,"file_size":)" + std::to_string(e.file_size) +
               R"(,"mtime_ns":)" + std::to_string(e.mtime_ns) + R"(,"inode":)" +
               std::to_string(e.inode) + "}";
  // The database has to go first, because an old manifest found beside one is discarded unread.
  // The version record stays at 2.0, which lets the imported manifest count as current.
  ASSERT_TRUE(forget_install_manifest(game));
  write_text(legacy, R"({"version":"2.0","entries":[)" + entries + "]}");
  import_legacy_manifest(game);
  EXPECT_EQ(current_install_manifest(game), manifest);
  EXPECT_FALSE(std::filesystem::exists(legacy));

  // Beside a database it is stale: removed, not read; a damaged one is removed all the same.
  for (const std::string& text :
       {std::string(R"({"version":"2.0","entries":[]})"), std::string("{damaged")}) {
    // The first text is valid and names the right version but lists no entries, so reading it
    // would empty the manifest and fail the comparison. The second cannot be parsed at all, and
    // that must not keep it from being removed.
    write_text(legacy, text);
    import_legacy_manifest(game);
    EXPECT_EQ(current_install_manifest(game), manifest);
    EXPECT_FALSE(std::filesystem::exists(legacy));
  }
}

TEST_F(ManifestTest, QuickVerifySeesSizeReplacementAndLoss) {
  InstallManifest manifest = install_build();
  EXPECT_TRUE(problems(manifest, VerifyMode::kQuick).empty());
  EXPECT_TRUE(problems(manifest, VerifyMode::kFull).empty());

  // Three different changes follow: README.txt grows from 10 to 18 bytes, Quillrun is replaced by
  // an identical copy through a rename, and data/one.dat is deleted.
  write_text(game / "README.txt", "later wins, longer");
  std::string copy = read_text(game / "Quillrun");
  write_text(game / "Quillrun.new", copy);
  std::filesystem::rename(game / "Quillrun.new", game / "Quillrun");  // same bytes, new file
  std::filesystem::remove(game / "data/one.dat");
  using P = std::pair<std::string, FileState>;
  // Problems come in the manifest's order, not in the order the changes were made. Quillrun is
  // listed because the copy is a different file on disk, although its bytes are the same.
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
  // The times are saved before the write below, which updates the modification time.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = read_text(file);
  bytes[2500] = 'b';
  // Opened without O_TRUNC and changed by a single pwrite at offset 2500, so the file keeps its
  // inode and its 5000 bytes. Rewriting it whole could disturb what the quick verify compares.
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data() + 2500, 1, 2500), 1);
  // The first time is the access time, the second the modification time. Restoring them after the
  // write leaves inode, size and modification time as recorded, so only the content's checksum can
  // give the change away.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);

  // A quick verify does not read the content, so an empty result here does not prove the bytes are
  // intact.
  EXPECT_TRUE(problems(manifest, VerifyMode::kQuick).empty());
  EXPECT_EQ(
      problems(manifest, VerifyMode::kFull),
      (std::vector<std::pair<std::string, FileState>>{{"data/one.dat", FileState::kDifferent}}));
}

}  // namespace
}  // namespace cairnlight::install
