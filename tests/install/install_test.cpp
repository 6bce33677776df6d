/*
 * Runs the install code against a scratch directory made for each test: the game folder, the
 * version record, starting the game and the unpacker that decodes entries apart. InstallTest only
 * names the game folder, so a test that writes into it creates it first, while LaunchTest does
 * that in SetUp. The launch tests plant a shell script as the executable, start it and poll for
 * the report it leaves. Failures are compared by their whole message, system error number
 * included.
 */
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "install/install.hpp"
#include "install/stream_unpack.hpp"
#include "install_probe.hpp"
#include "platform/zip/archive.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::read_text;
using testing::write_text;

class InstallTest : public ::testing::Test {
 protected:
  // Declared first because app and dir are initialized from its path, and members are initialized
  // in declaration order.
  testing::ScratchDir scratch;
  testing::TestFrontEnd app{scratch.path() / "data"};
  std::filesystem::path dir = scratch.path() / "data" / "game";
};

// The first call has to create the folder; the second finds it already there and must still
// succeed with the same path.
TEST_F(InstallTest, InstallDirIsCreatedOnDemandAndStable) {
  auto first = install::game_install_dir(app);
  auto second = install::game_install_dir(app);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir);
  EXPECT_EQ(*second, dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(InstallTest, InstallDirBlockedByAFile) {
  std::filesystem::create_directories(dir.parent_path());
  // A regular file now holds the folder's name, so creating the directory fails with EEXIST, which
  // is 17 on Linux.
  write_text(dir, "");
  EXPECT_EQ(install::game_install_dir(app).error(), "File exists (os error 17)");
  EXPECT_EQ(install::game_install_dir(testing::TestFrontEnd("")).error(), "unknown path");
}

TEST_F(InstallTest, ReadInstalledVersionVariants) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // A version is read only from a whole, valid JSON object whose "version" is a string; other
  // members are ignored. Another type at the top or in the member, text after the object, or a
  // lone UTF-8 lead byte such as \xc3 gives nullopt.
  const Case cases[] = {
      {"{\n  \"version\" : \"1.4.2\",\n  \"channel\": \"beta\"\n}\n", "1.4.2"},
      {R"({"version":""})", ""},
      {R"({"version":"a\"b\\c"})", "a\"b\\c"},
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"("1.4.2")", std::nullopt},
      {R"(["1.4.2"])", std::nullopt},
      {R"({"version":3})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      {R"({"other":"1"})", std::nullopt},
      {R"({"version":"1"} trailing)", std::nullopt},
      {"{\"version\":\"\xc3\"}", std::nullopt},
  };
  std::filesystem::create_directories(dir);
  EXPECT_EQ(testing::read_installed_version(dir), std::nullopt) << "no record";
  for (const auto& c : cases) {
    write_text(dir / "installed_version.json", c.content);
    EXPECT_EQ(testing::read_installed_version(dir), c.expected) << c.content;
  }
}

TEST_F(InstallTest, WrittenVersionIsCompactAndReadsBack) {
  std::filesystem::create_directories(dir);
  // Quotes, a backslash, a tab and non-ASCII letters test the escaping. The file is compared byte
  // for byte, so added whitespace would fail even though it would read back the same.
  for (std::string version : {"2.0.0", "", "q\"uo\\te", "ünï\tcode"}) {
    ASSERT_TRUE(testing::write_installed_version(dir, version));
    EXPECT_EQ(read_text(dir / "installed_version.json"),
              "{\"version\":" + Json(version).dump() + "}");
    EXPECT_EQ(testing::read_installed_version(dir), version);
  }
  // The writer does not create a missing folder; it reports ENOENT.
  EXPECT_EQ(testing::write_installed_version(scratch.path() / "missing", "1").error(),
            "No such file or directory (os error 2)");
}

class LaunchTest : public InstallTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }

  // The game records what it got: working directory, argument count, the descriptors it
  // inherited, and an environment variable of the launcher's.
  void install_recording_game() {
    // The relative names resolve only if the game starts in its own folder. The report is built in
    // ran.tmp and renamed, so whoever polls for ran.txt never reads half of it. The mode set below
    // has no execute bit, which leaves adding it to the launch.
    write_text(dir / "Quillrun",
               "#!/bin/sh\n"
               "{ pwd; echo \"$#\"; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done;"
               "  echo \"$CAIRNLIGHT_TEST_MARK\"; cat session.json; } > ran.tmp\n"
               "mv ran.tmp ran.txt\n");
    ::chmod((dir / "Quillrun").c_str(), 0640);
  }

  // Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. Polling is needed
  // because the game is detached and cannot be waited for as a child.
  std::string wait_for_run() {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ran.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_text(dir / "ran.txt");
  }
};

// The failed launch must leave the session written before it in place.
TEST_F(LaunchTest, MissingExecutableNamesItsPathAfterWritingTheSession) {
  ASSERT_TRUE(testing::write_game_session(dir, {"a", "b"}));
  EXPECT_EQ(testing::launch_game(dir).error(),
            "game executable not found at " + (dir / "Quillrun").string());
  EXPECT_EQ(read_text(dir / "session.json"), R"({"access":"a","refresh":"b"})");
}

TEST_F(LaunchTest, SessionFileIsReplacedWholeAndOwnerOnly) {
  // The longer tokens come first so that a rewrite without truncation would leave a visible tail.
  // The mode is then loosened to 0644, so 0600 at the end shows that the second write set it
  // again.
  ASSERT_TRUE(testing::write_game_session(dir, {"a-much-longer-token", "b-much-longer-token"}));
  ::chmod((dir / "session.json").c_str(), 0644);
  ASSERT_TRUE(testing::write_game_session(dir, {"x\"y", "z\\"}));
  EXPECT_EQ(read_text(dir / "session.json"), R"({"access":"x\"y","refresh":"z\\"})");
  EXPECT_EQ(testing::file_mode(dir / "session.json"), 0600u);
}

TEST_F(LaunchTest, StartsTheGameDetachedWithACleanProcessState) {
  install_recording_game();
  ASSERT_TRUE(testing::write_game_session(dir, {"acc", "ref"}));
  ::setenv("CAIRNLIGHT_TEST_MARK", "inherited", 1);
  // A descriptor of the launcher's own that the game must not see.
  FILE* leaked = std::fopen((scratch.path() / "private").c_str(), "w");
  // The file stays open across the launch and until the script has listed its descriptors. fopen
  // with "w" does not mark it close-on-exec, so it would show up in the report if the launch did
  // not keep it back.
  ASSERT_TRUE(testing::launch_game(dir));
  std::string ran = wait_for_run();
  std::fclose(leaked);

  // The script was planted as 0640; adding execute for all three classes gives 0640 | 0111 = 0751,
  // with the other bits kept.
  EXPECT_EQ(testing::file_mode(dir / "Quillrun"), 0751u);
  // The report opens with the working directory and an argument count of 0. The descriptor list in
  // between varies, so only the start and the end are compared exactly.
  EXPECT_TRUE(ran.starts_with(dir.string() + "\n0\n")) << ran;
  EXPECT_TRUE(ran.ends_with("inherited\n{\"access\":\"acc\",\"refresh\":\"ref\"}")) << ran;
  EXPECT_EQ(ran.find("private"), std::string::npos) << "a launcher descriptor leaked: " << ran;

  // The intermediate process is reaped and the game is not our child: nothing left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LaunchTest, LaunchingTwiceStartsTwice) {
  install_recording_game();
  for (int round = 0; round < 2; ++round) {
    // Without this the second round would find the first round's report and pass without a start.
    // In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(dir / "ran.txt");
    ASSERT_TRUE(testing::launch_game(dir));
    EXPECT_FALSE(wait_for_run().empty()) << round;
  }
}

// Only a regular file of the install is made executable and started: a link is refused as at
// session.json, without touching or running its target; anything else as execve would refuse it.
TEST_F(LaunchTest, AnythingButARegularFileAtTheExecutablesPathIsRefused) {
  // Running this script would create outside.ran, and making it executable would change its 0644
  // mode. Both are checked after the loop, so following a link even once is noticed.
  const auto outside = scratch.path() / "outside";
  write_text(outside, "#!/bin/sh\necho ran > '" + outside.string() + ".ran'\n");
  ::chmod(outside.c_str(), 0644);
  const auto executable = dir / "Quillrun";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"link to a file outside", [&] { std::filesystem::create_symlink(outside, executable); }},
      {"dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", executable); }},
      {"directory", [&] { std::filesystem::create_directory(executable); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(executable.c_str(), 0755), 0); }},
  };
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string denied = "Permission denied (os error 13)";
  // Matched to cases by index: the two links fail with ELOOP, the directory and the FIFO with
  // EACCES. A new case needs its entry here at the same position.
  const std::string expected[] = {loop, loop, denied, denied};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Removes a link itself and not its target, so the outside script survives for the next case
    // and the final checks.
    std::filesystem::remove_all(executable);
    cases[i].make();
    auto launched = testing::launch_game(dir);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), expected[i]);
  }
  EXPECT_EQ(testing::file_mode(outside), 0644u);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "outside.ran"));
}

TEST_F(LaunchTest, UnstartableExecutableReportsTheSystemError) {
  // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
  // \x7f escape. The file starts like an ELF binary but has no valid header, so exec itself fails
  // with ENOEXEC.
  write_text(dir / "Quillrun",
             "\x7f"
             "ELF garbage");
  EXPECT_EQ(testing::launch_game(dir).error(), "Exec format error (os error 8)");
  // The execute bits are added before the start is attempted, so they remain after it fails.
  EXPECT_EQ(testing::file_mode(dir / "Quillrun") & 0111, 0111u);
}

}  // namespace
}  // namespace cairnlight

namespace cairnlight {
namespace {

// The version record is not written through a link: the call fails with ELOOP and the link's
// target keeps its text.
TEST_F(InstallTest, InstalledVersionIsNotWrittenThroughASymbolicLink) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path elsewhere = scratch.path() / "elsewhere.json";
  write_text(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, dir / install::kVersionFileName);
  auto written = testing::write_installed_version(dir, "2.0.0");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(elsewhere), "keep");
}

// Entries handed to the workers are written while the caller goes on opening directories, more of
// them than the directory tree keeps open: each file still lands in its own directory, whole.
TEST_F(InstallTest, FilesWrittenApartLandInTheirDirectoriesWhileTheTreeMovesOn) {
  // 600 files of 64 KiB come to 37.5 MiB, each in a directory of its own.
  constexpr std::size_t kFiles = 600, kSize = 64 << 10;
  // The fill letter repeats every 26 files, so the index is written over the start to make each
  // content unique: files 1 and 27 are both filled with 'b' but begin "1b" and "27b".
  const auto content = [](std::size_t i) {
    std::string text(kSize, char('a' + i % 26));
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    return text;
  };
  {
    // The inner block destroys the unpacker before the results are counted and read back.
    install::StreamUnpacker unpacker(dir);
    std::vector<zip::Entry> entries;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string text = content(i);
      zip::Entry entry;
      entry.name = "d" + std::to_string(i) + "/file";
      entry.crc32 = zip::crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      entry.size = text.size();
      entry.data.size = text.size();  // stored
      // The buffer starts uninitialized and is filled completely by the memcpy. Its ownership then
      // passes to the unpacker, so each entry needs a fresh one.
      auto input = std::make_unique_for_overwrite<std::uint8_t[]>(text.size());
      std::memcpy(input.get(), text.data(), text.size());
      ASSERT_TRUE(install::StreamUnpacker::decodes_apart(entry));
      ASSERT_TRUE(unpacker.decode_apart(i, entry, std::move(input), text.size()));
      entries.push_back(std::move(entry));
    }
    // Every entry has been handed over before the first is asked for. The index ties each call to
    // its decode_apart, so it must be the same in both loops.
    for (std::size_t i = 0; i < kFiles; ++i) {
      auto written = unpacker.file(i, entries[i]);
      ASSERT_TRUE(written) << entries[i].name << ": " << written.error();
    }
  }
  // Counting all regular files also catches strays, such as a leftover temporary file, which the
  // comparison by name below would miss.
  std::size_t found = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir))
    found += item.is_regular_file();
  EXPECT_EQ(found, kFiles);
  for (std::size_t i = 0; i < kFiles; ++i)
    ASSERT_EQ(read_text(dir / ("d" + std::to_string(i)) / "file"), content(i)) << i;
}

}  // namespace
}  // namespace cairnlight
