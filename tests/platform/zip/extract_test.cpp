// Unpacking the fixtures of make-fixtures (see there for their contents).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/install.hpp"
#include "platform/zip/archive.hpp"
#include "scratch_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using cairnlight::install::extract_zip;

namespace {

// ZIP_FIXTURES is a macro that has to be defined outside this code as a string with the fixture
// directory.
const fs::path kFixtures = ZIP_FIXTURES;
const std::string kHello = "Hello, Brindlemoor!\n";

// Fills a string from a linear congruential generator kept to 31 bits, so the same seed gives the
// same bytes on each run and platform. The unsigned multiplication may wrap at 32 bits without
// changing the 31 bits that the mask keeps. Bits 16 to 23 are taken because the low bits of such a
// generator repeat quickly. With seed 1 the first state is 1103527590, which shifted right by 16
// is 16838, so the first byte is 0xC6.
std::string lcg_bytes(std::size_t count, std::uint32_t seed) {
  std::string out;
  out.reserve(count);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < count; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    out += char((x >> 16) & 0xFF);
  }
  return out;
}

// Returns 100000 bytes: a 40000-byte block twice, then its first half. The repeats lie 40000 bytes
// back, beyond Deflate's 32 KiB window but inside Deflate64's 64 KiB one. The result must stay
// byte for byte what the fixtures were packed from, so a change here needs new fixtures.
std::string game_bytes() {
  std::string block = lcg_bytes(40000, 1);
  return block + block + block.substr(0, 20000);
}

// Repeats one 1000-byte block 9316 times, which gives 9316000 bytes.
std::string big_bytes() {
  std::string block = lcg_bytes(1000, 7);
  std::string out;
  for (int i = 0; i < 9 * 1024 + 100; ++i) out += block;
  return out;
}

using cairnlight::testing::read_text;
using cairnlight::testing::write_text;

// Gives each test a scratch directory with the destination one level below it, so that a file
// written beside the destination can be noticed and a test can keep its own helper files out of
// the unpacked tree.
class ExtractZip : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dest_); }

  // Unpacks a fixture over whatever dest_ holds at that moment; nothing is cleared first, which
  // the overwrite tests depend on.
  std::expected<void, std::string> extract(const std::string& fixture) {
    return extract_zip(kFixtures / fixture, dest_);
  }

  // Must stay the first of the three members: they are initialised in order of declaration, root_
  // asks scratch_ for its path, and dest_ is built from root_.
  cairnlight::testing::ScratchDir scratch_;
  fs::path root_ = scratch_.path();
  fs::path dest_ = root_ / "game";
};

TEST_F(ExtractZip, EveryMethodGivesTheExactBytes) {
  for (const char* fixture :
       {"method-stored.zip", "method-deflate.zip", "method-deflate64.zip", "method-bzip2.zip",
        "method-lzma.zip", "method-xz.zip", "method-zstd.zip", "zip64.zip"}) {
    SCOPED_TRACE(fixture);
    // Starts each archive from an empty destination, otherwise files left by the previous method
    // would satisfy the checks for this one.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto result = extract(fixture);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
    EXPECT_TRUE(fs::is_regular_file(dest_ / "empty.txt"));
    // An entry without data must still create its file.
    EXPECT_EQ(fs::file_size(dest_ / "empty.txt"), 0u);
    EXPECT_TRUE(fs::is_directory(dest_ / "bin"));
    EXPECT_EQ(read_text(dest_ / "bin" / "game"), game_bytes());
  }
}

TEST_F(ExtractZip, ImplicitParentsLargeEntriesAndOtherWriters) {
  // python's zipfile (Deflate, LZMA, BZIP2) and no directory entries for bin/ and docs/.
  ASSERT_TRUE(extract("python-zipfile.zip"));
  EXPECT_EQ(read_text(dest_ / "bin" / "game"), game_bytes());
  std::string readme;
  for (int i = 0; i < 50; ++i) readme += kHello;
  EXPECT_EQ(read_text(dest_ / "docs" / "readme.txt"), readme);

  // Goes into the same destination as the archive before it. The entry is called "-", which has to
  // be treated as an ordinary file name.
  ASSERT_TRUE(extract("streamed.zip"));
  EXPECT_EQ(read_text(dest_ / "-"), kHello);

  // Larger than the reusable buffers: streamed to the file, here over a longer file.
  std::ofstream(dest_ / "big.bin", std::ios::binary) << std::string(12 << 20, 'x');
  auto result = extract("big.zip");
  ASSERT_TRUE(result) << result.error();
  // Comparing the whole content also catches a leftover tail: the old file had 12582912 bytes and
  // the new one has 9316000, so writing over it without truncation would leave 3266912 extra
  // bytes.
  EXPECT_EQ(read_text(dest_ / "big.bin"), big_bytes());
}

TEST_F(ExtractZip, NamesThatLeaveTheDestinationAreSkippedAndTheRestInstalls) {
  auto result = extract("names.zip");
  ASSERT_TRUE(result) << result.error();

  // Maps the path a file must end up at to its content. Most contents repeat the name as spelled
  // in the archive, which shows which entry produced the file: "x/y/../../z.txt" has to arrive as
  // "z.txt".
  std::map<std::string, std::string> expected = {
      {"bin/game", "bin/./game\n"},   {"game.dat", "bin/../game.dat\n"},
      {"dot.txt", "./dot.txt\n"},     {"deep/double.txt", "deep//double.txt\n"},
      {"z.txt", "x/y/../../z.txt\n"}, {"caf\u00e9.txt", "cp437\n"},  // code page 437 byte 0x82
      {"日本/名前.txt", "utf-8\n"},
  };
  std::map<std::string, std::string> found;
  // Walks root_ rather than dest_: a file that landed beside the destination gets a relative path
  // starting with "..", which is not in the expected map and fails the comparison.
  for (const auto& item : fs::recursive_directory_iterator(root_)) {
    if (item.is_regular_file())
      found[item.path().lexically_relative(dest_).string()] = read_text(item);
  }
  // Equality works in both directions, so a missing file fails as well as an extra one.
  EXPECT_EQ(found, expected);
  // Directories on the way of a ".." are created, as resolving the path would.
  EXPECT_TRUE(fs::is_directory(dest_ / "x" / "y"));
  // An absolute path lies outside root_, where the walk above cannot see it, so it needs its own
  // check.
  EXPECT_FALSE(fs::exists("/escape-2.txt"));
}

TEST_F(ExtractZip, EntriesBecomeRegularFilesAndLaterOnesWin) {
  write_text(dest_ / "old.txt", "from the previous build");
  // The 5000 bytes would show through behind the short greeting if the old content were not
  // dropped entirely.
  write_text(dest_ / "hello.txt", std::string(5000, 'x'));  // longer than the new content
  ASSERT_TRUE(extract("symlink.zip"));
  EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
  ASSERT_TRUE(extract("overwrite.zip"));
  // symlink_status looks at the link itself. A plain is_regular_file(path) follows links and would
  // also accept a symbolic link to hello.txt.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "link")));
  // The text is what a symbolic link would have had as its target, now stored as file content.
  // Were "link" a real link, reading it would give the greeting instead.
  EXPECT_EQ(read_text(dest_ / "link"), "hello.txt");
  EXPECT_EQ(read_text(dest_ / "same.txt"), "second\n");
  // A file that neither archive names survives both unpacks.
  EXPECT_EQ(read_text(dest_ / "old.txt"), "from the previous build");
}

TEST_F(ExtractZip, ModesComeFromTheUmaskOnly) {
  // The umask belongs to the whole process, so it is put back straight after the unpack, before an
  // assertion can leave the test.
  mode_t old = ::umask(027);
  auto result = extract("method-deflate.zip");
  ::umask(old);
  ASSERT_TRUE(result) << result.error();
  // A file starts from 0666, and 0666 without the bits of 027 is 0640. No execute bit appears,
  // even for a program.
  EXPECT_EQ(fs::status(dest_ / "bin" / "game").permissions(), fs::perms(0640));
  // A directory starts from 0777, which the same umask turns into 0750.
  EXPECT_EQ(fs::status(dest_ / "bin").permissions(), fs::perms(0750));
}

TEST_F(ExtractZip, FailuresGiveTheReaderOrSystemMessage) {
  struct Case {
    const char* fixture;
    std::string message;
  };
  const Case cases[] = {
      {"encrypted.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"crc-mismatch.zip", "Invalid checksum"},
      {"truncated.zip", "invalid Zip archive: the end of central directory record was not found"},
      {"empty.zip", "invalid Zip archive: the end of central directory record was not found"},
      {"oversized.zip",
       "invalid Zip archive: the declared size of \"bomb.bin\" does not fit its compressed data"},
      {"shared-data.zip",
       "invalid Zip archive: the data of entry 0 overlaps another entry or lies outside the file"},
      {"unsupported-method.zip",
       "unsupported Zip archive: compression method 6 of \"old.txt\" is not supported"},
      {"corrupt-deflate.zip", "invalid Deflate data: the compressed data is corrupt or truncated"},
      {"missing.zip", "No such file or directory (os error 2)"},
  };
  // The destination is not cleared between the cases, so the checks after the loop see what all
  // these failed unpacks left together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto result = extract(c.fixture);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  // Entries before the failing one stay.
  EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
  // Passes when the file is absent or empty, and fails only when it holds data. The existence test
  // comes first because file_size throws for a missing path.
  EXPECT_FALSE(fs::exists(dest_ / "flipped.txt") && fs::file_size(dest_ / "flipped.txt") != 0);
}

// The archive holds a.txt and b.txt intact, then c.txt with a wrong checksum, then d.txt. One
// unpack thus shows all three outcomes: earlier files installed, the failing one left alone, later
// ones not reached.
TEST_F(ExtractZip, TheFirstFailureEndsTheUnpack) {
  write_text(dest_ / "c.txt", "content of the previous build");
  auto result = extract("crc-mismatch-later.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid checksum");
  EXPECT_EQ(read_text(dest_ / "a.txt"), kHello);
  EXPECT_EQ(read_text(dest_ / "b.txt"), kHello);
  // The failing entry's old file is kept whole; nothing unverified is left anywhere.
  EXPECT_EQ(read_text(dest_ / "c.txt"), "content of the previous build");
  // An entry behind the failing one must not be unpacked.
  EXPECT_FALSE(fs::exists(dest_ / "d.txt"));
  // Looks for a partly written file left in the destination under this temporary name.
  EXPECT_FALSE(fs::exists(dest_ / ".quillrun-part"));
}

// Bytes joined in front of an archive whose offsets were not adjusted for them (a
// self-extracting stub; `cat stub a.zip > b.zip`): read as other unpackers do, every offset
// moved by the prefix's length.
TEST_F(ExtractZip, AnArchiveBehindAPrefixOpens) {
  // The stub is 56 bytes long, so a header recorded at offset 0 is really found at 56, and every
  // other recorded offset is short by the same amount.
  const std::string stub = "#!/bin/sh\necho this stub runs before the archive\nexit 0\n";
  const fs::path joined = root_ / "joined.zip";
  for (const char* fixture : {"method-deflate.zip", "zip64.zip"}) {
    SCOPED_TRACE(fixture);
    // The directory is removed and not made again, so this loop also relies on extract_zip
    // creating a missing destination.
    fs::remove_all(dest_);
    write_text(joined, stub + read_text(kFixtures / fixture));
    auto result = extract_zip(joined, dest_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
    EXPECT_EQ(read_text(dest_ / "bin" / "game"), game_bytes());
  }
  // The shift excuses no shared data.
  write_text(joined, stub + read_text(kFixtures / "shared-data.zip"));
  auto result = extract_zip(joined, dest_);
  ASSERT_FALSE(result);
  // The error must equal the one for the same archive without the prefix, whatever its text, so
  // moving the offsets neither hides the overlap nor changes the message.
  EXPECT_EQ(result.error(), extract("shared-data.zip").error());
}

// A directory that lists the entries in another order than their data: each entry is still
// bounded by the next one in the file, whatever its place in the listing.
TEST_F(ExtractZip, ADirectoryInAnotherOrderThanTheDataInstallsEveryFile) {
  // Besides plain files the list has a directory and an empty file. Neither has data of its own,
  // so their neighbours in the file lie close together, which is where a wrong bound would show.
  const std::vector<cairnlight::testing::ZipEntry> entries = {
      {"a.txt", "first"}, {"data/", ""}, {"data/b.bin", game_bytes()}, {"c.txt", ""}};
  const fs::path archive = root_ / "reversed.zip";
  cairnlight::testing::ZipLayout layout;
  layout.reversed_directory = true;
  write_text(archive, cairnlight::testing::make_zip(entries, layout));
  auto result = extract_zip(archive, dest_);
  ASSERT_TRUE(result) << result.error();
  for (const auto& entry : entries) {
    // Names ending in a slash are directories and have no content to compare.
    if (entry.name.back() != '/') {
      EXPECT_EQ(read_text(dest_ / entry.name), entry.content);
    }
  }
}

// An archive with a valid end record and no entries is a success, unlike empty.zip, which has no
// end record and is refused.
TEST_F(ExtractZip, AnArchiveWithoutEntriesInstallsNothing) {
  ASSERT_TRUE(extract("no-entries.zip"));
  EXPECT_TRUE(fs::is_empty(dest_));
}

// Each case puts one obstacle in a fresh destination and expects the bare system message, without
// a path or a prefix. The numbers in the messages are Linux errno values.
TEST_F(ExtractZip, TargetFileSystemErrorsArePlainSystemText) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* in_the_way;  // made a directory when it ends with "/", else a file
    const char* message;
  };
  // Something in the way of a directory reads as creating that directory says: "File exists"
  // where the directory itself would go, "Not a directory" further up its path.
  const Case cases[] = {
      {"a directory where a file goes", "method-deflate.zip", "hello.txt/",
       "Is a directory (os error 21)"},
      {"a file where a directory entry goes", "method-deflate.zip", "bin",
       "File exists (os error 17)"},
      {"a file where a file's parent goes", "python-zipfile.zip", "bin",
       "File exists (os error 17)"},
      {"a file above a directory on the way", "names.zip", "x", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    std::string in_the_way = c.in_the_way;
    // The trailing slash only selects the kind of obstacle and is cut off before use: "hello.txt/"
    // makes a directory called hello.txt, while "bin" makes a file.
    if (in_the_way.ends_with('/')) {
      fs::create_directory(dest_ / in_the_way.substr(0, in_the_way.size() - 1));
    } else {
      write_text(dest_ / in_the_way, "in the way");
    }
    auto result = extract(c.fixture);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

// A file is replaced by a new one, never rewritten through its old inode: a hard-linked copy (a
// backup made with `cp -al`) keeps its content, and a program running from the file does not stop
// the update ("Text file busy").
TEST_F(ExtractZip, FilesAreReplacedNotWrittenThrough) {
  fs::path backup = root_ / "backup.txt";
  write_text(dest_ / "hello.txt", "the old build's file");
  // Both names now share one inode, so any write through dest_/hello.txt would show up in the
  // backup.
  fs::create_hard_link(dest_ / "hello.txt", backup);
  ASSERT_TRUE(extract("method-deflate.zip"));
  EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
  EXPECT_EQ(read_text(backup), "the old build's file");

  // copy_file refuses an existing target by default, so the unpacked file has to go first. The
  // copy keeps the permissions of /bin/sleep and can therefore be run.
  fs::remove(dest_ / "hello.txt");
  fs::copy_file("/bin/sleep", dest_ / "hello.txt");
  // The trailing "&" lets the shell return at once while the program keeps running from the file
  // for 5 seconds. "$!" is its process id, saved so that it can be stopped later.
  const std::string run =
      "'" + (dest_ / "hello.txt").string() + "' 5 & echo $! > '" + (root_ / "pid").string() + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  auto result = extract("method-deflate.zip");
  // Runs before the result is asserted, so the process is stopped even when the unpack failed.
  // kill succeeds only while the process exists, which also shows that it had not ended before the
  // unpack was over.
  EXPECT_EQ(std::system(("kill $(cat '" + (root_ / "pid").string() + "')").c_str()), 0);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(dest_ / "hello.txt"), kHello);
}

TEST_F(ExtractZip, PlantedLinksAreNotFollowed) {
  fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  write_text(outside / "hello.txt", "keep me");

  // A file link: the target is not truncated through it.
  fs::create_symlink(outside / "hello.txt", dest_ / "hello.txt");
  auto result = extract("method-deflate.zip");
  ASSERT_FALSE(result);
  // The text of ELOOP, which Linux gives when a path opened without following links turns out to
  // be one.
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(outside / "hello.txt"), "keep me");

  // A directory link: nothing is written below it.
  fs::remove(dest_ / "hello.txt");
  // With the file link gone, the unpack gets past hello.txt and meets the link at bin, which
  // points to an existing, writable directory. Following it would succeed and put "game" outside
  // the destination.
  fs::create_directory_symlink(outside, dest_ / "bin");
  result = extract("method-deflate.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(outside / "game"));
}

// What another unpacker makes of the same archive: bsdtar, or 7-Zip for Deflate64, which
// bsdtar cannot read.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    std::string name = item.path().lexically_relative(dir).string();
    tree[name] = item.is_directory() ? std::string("<dir>") : read_text(item.path());
  }
  return tree;
}

TEST_F(ExtractZip, SameTreeAsOtherUnpackers) {
  for (const char* fixture :
       {"method-stored.zip", "method-deflate.zip", "method-deflate64.zip", "method-bzip2.zip",
        "method-lzma.zip", "method-xz.zip", "method-zstd.zip", "zip64.zip", "python-zipfile.zip",
        "streamed.zip", "overwrite.zip"}) {
    SCOPED_TRACE(fixture);
    bool deflate64 = std::string(fixture) == "method-deflate64.zip";
    const char* tool = deflate64 ? "7z" : "bsdtar";
    // "command -v" fails when the shell cannot find the tool.
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
      // GTEST_SKIP returns from the whole test, not from this pass of the loop. Without 7z the run
      // ends at the third fixture, after the first two have been compared.
      GTEST_SKIP() << tool << " is not installed";
    }
    fs::path ours = root_ / "ours";
    fs::path theirs = root_ / "theirs";
    // Both trees are emptied for each fixture, so that the comparison covers one archive at a
    // time.
    fs::remove_all(ours);
    fs::remove_all(theirs);
    fs::create_directory(ours);
    fs::create_directory(theirs);
    auto result = extract_zip(kFixtures / fixture, ours);
    ASSERT_TRUE(result) << result.error();
    std::string archive = (kFixtures / fixture).string();
    // 7z takes its output directory joined to -o without a space, -y answers its questions so that
    // it cannot wait for input, and -bd turns off the progress display.
    std::string command = deflate64 ? "7z x -y -bd -o'" + theirs.string() + "' '" + archive + "'"
                                    : "bsdtar -xf '" + archive + "' -C '" + theirs.string() + "'";
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    EXPECT_EQ(snapshot(ours), snapshot(theirs));
  }
}

// Entries above the installer's in-memory limit, made once per build by make-large (see there).
class LargeEntries : public ExtractZip {
 protected:
  // Runs once for the suite, so the large reference file is read a single time and then shared;
  // tests must not change expected_.
  static void SetUpTestSuite() { expected_ = read_text(made_ / "large.bin"); }

  std::expected<void, std::string> extract_made(const std::string& archive) {
    return extract_zip(made_ / archive, dest_);
  }

  // ZIP_LARGE comes from the build, like ZIP_FIXTURES, and names the directory that holds the
  // generated archives and large.bin.
  static inline const fs::path made_ = ZIP_LARGE;
  static inline std::string expected_;
};

// Each name is a part of file names: "xz" stands for large-xz.zip, bad-crc-xz.zip and
// method-xz.zip. Adding a method here therefore requires all of those files, except that deflate64
// has no bad-crc case.
const char* const kLargeMethods[] = {"stored", "deflate", "deflate64", "bzip2",
                                     "lzma",   "xz",      "zstd"};

TEST_F(LargeEntries, EveryMethodGivesTheExactBytesOverALongerFile) {
  fs::create_directory(dest_ / "game");
  for (const char* method : kLargeMethods) {
    SCOPED_TRACE(method);
    write_text(dest_ / "game" / "large.bin", std::string(12 << 20, 'x'));
    auto result = extract_made(std::string("large-") + method + ".zip");
    ASSERT_TRUE(result) << result.error();
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both contents,
    // which are megabytes long.
    EXPECT_TRUE(read_text(dest_ / "game" / "large.bin") == expected_);
  }
}

TEST_F(LargeEntries, FailuresLeaveTheOldFileAsItWas) {
  struct Case {
    std::string archive;
    std::string message;
  };
  std::vector<Case> cases = {
      {"too-long-deflate.zip",
       "invalid Deflate data: the decompressed size differs from the declared size"},
      {"truncated-deflate.zip",
       "invalid Deflate data: the compressed data is corrupt or truncated"},
  };
  // Adds a checksum failure for every method but deflate64, next to the two Deflate failures
  // listed above.
  for (const char* method : kLargeMethods) {
    if (std::string(method) != "deflate64") {
      cases.push_back({std::string("bad-crc-") + method + ".zip", "Invalid checksum"});
    }
  }
  fs::create_directory(dest_ / "game");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // Written anew for each case, so that one case cannot pass or fail because of what the
    // previous one left.
    write_text(dest_ / "game" / "large.bin", "content of the previous build");
    auto result = extract_made(c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(read_text(dest_ / "game" / "large.bin"), "content of the previous build");
    // Exactly one directory entry may remain, large.bin itself, so a leftover temporary file is
    // found whatever its name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_ / "game"), fs::directory_iterator()), 1)
        << "no temporary file stays";
  }
}

// Through pieces of an odd size, from an archive in the caller's memory (extract_zip covers
// the archive file).
TEST_F(LargeEntries, StreamedPiecesJoinUpToTheEntry) {
  // One decoder serves all the methods in turn, so state left over from one entry must not disturb
  // the next.
  cairnlight::zip::Decoder decoder;
  // One byte more than 64 KiB, so that pieces of this size do not line up with blocks whose size
  // is a power of two.
  std::vector<std::uint8_t> buffer(65537);
  for (const char* method : kLargeMethods) {
    SCOPED_TRACE(method);
    // Must outlive the archive and its entries, since an entry in memory refers to its data
    // through a span.
    std::string bytes = read_text(made_ / (std::string("large-") + method + ".zip"));
    auto archive = cairnlight::zip::Archive::read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(archive) << archive.error();
    auto entry = archive->open(0);
    ASSERT_TRUE(entry) << entry.error();
    // Deflate64 entries are not offered for streaming and have to be decoded whole; the test pins
    // that answer down and moves on.
    if (std::string(method) == "deflate64") {
      EXPECT_FALSE(cairnlight::zip::Decoder::streams(*entry));
      continue;
    }
    ASSERT_TRUE(cairnlight::zip::Decoder::streams(*entry));
    std::string joined;
    std::size_t pieces = 0;
    auto result = decoder.stream(*entry, buffer, [&](std::span<const std::uint8_t> piece) {
      joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      ++pieces;
      // An expected that holds no error tells the decoder to carry on with the next piece.
      return std::expected<void, std::string>();
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(joined == expected_);
    // Shows that the output really came in parts; a single call with everything would also have
    // joined to the right content.
    EXPECT_GT(pieces, 100u);
  }
}

// The archive file cut short after its directory was read, as another process or a failing disk
// could: reading an entry's data fails with the system's text, its header with the reader's
// i/o error, and never with a fault.
TEST_F(LargeEntries, AnArchiveCutShortUnderTheReaderGivesAReadError) {
  const std::string read_error = "Input/output error (os error 5)";
  std::vector<fs::path> archives;
  for (const char* method : kLargeMethods) {
    archives.push_back(made_ / (std::string("large-") + method + ".zip"));
    archives.push_back(kFixtures / (std::string("method-") + method + ".zip"));
  }
  cairnlight::zip::Decoder decoder;
  std::vector<std::uint8_t> buffer(1 << 20);
  const fs::path cut = root_ / "cut.zip";
  for (const auto& path : archives) {
    SCOPED_TRACE(path.filename());
    // From the second archive on, cut.zip is still there, cut down to 10 bytes, so the copy has to
    // be allowed to overwrite it.
    fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
    int fd = ::open(cut.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is closed right after this call, while the archive goes on being used below,
    // so the reader must not depend on the caller's descriptor staying open.
    auto archive = cairnlight::zip::Archive::read(fd);
    ::close(fd);
    ASSERT_TRUE(archive) << archive.error();
    const std::size_t last = archive->size() - 1;  // the large entry, or bin/game
    // Opened while the file is still whole, so its header has been read and the failures after the
    // first cut can only come from the data.
    auto entry = archive->open(last);
    ASSERT_TRUE(entry) << entry.error();

    // Halving the file has to cut into the data of the last entry. That holds because this entry
    // makes up most of each archive.
    fs::resize_file(cut, fs::file_size(cut) / 2);
    std::vector<std::uint8_t> out(entry->size);
    auto decoded = decoder.decode(*entry, out);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), read_error);
    // Streaming reads the data by another call than decode, so it is checked for the same message
    // where the method allows it.
    if (cairnlight::zip::Decoder::streams(*entry)) {
      auto streamed = decoder.stream(*entry, buffer, [](std::span<const std::uint8_t>) {
        return std::expected<void, std::string>();
      });
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error(), read_error);
    }

    // A local header has a fixed part of 30 bytes, so with 10 bytes left not even one at offset 0
    // can be read. Opening the entry again must fail, although the directory is still known from
    // before.
    fs::resize_file(cut, 10);
    auto reopened = archive->open(last);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "i/o error: " + read_error);
  }
}

TEST(ZipReader, DecodesEveryEntryInMemory) {
  std::string bytes = read_text(kFixtures / "method-xz.zip");
  auto archive = cairnlight::zip::Archive::read(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 4u);
  cairnlight::zip::Decoder decoder;
  // In the order of the directory. A directory entry keeps its trailing slash in the name, and it
  // is the third one, hence the comparison with index 2 below.
  const char* names[] = {"hello.txt", "empty.txt", "bin/", "bin/game"};
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto entry = archive->open(i);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, names[i]);
    EXPECT_EQ(entry->is_directory, i == 2);
    // Also called for the empty file and for the directory, which must succeed with no bytes
    // rather than fail.
    auto data = decoder.read(*entry);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->size(), entry->size);
  }
}

// Damage to one structure of a good archive (method-stored.zip: hello.txt first, its local header
// at 0, the end record in the last 22 bytes).
TEST(ZipReader, DamagedStructuresAreReported) {
  const std::string good = read_text(kFixtures / "method-stored.zip");
  // The end record is 22 bytes long when no archive comment follows, which is the case for this
  // fixture. The offsets from here on count from its start.
  const std::size_t end = good.size() - 22;
  // Writes a number in the little-endian order of Zip fields: 0x7FFFFFF0 becomes the bytes F0 FF
  // FF 7F.
  auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;
    bool on_open;  // the directory reads; opening entry 0 fails
  };
  const std::string disagrees =
      "invalid Zip archive: the local header of \"hello.txt\" disagrees with the central directory";
  // Offsets from "end" are fields of the end record: 4 the disk number, 8 and 10 the two entry
  // counts, 12 the directory's size, 16 its offset. In the local header at 0, 8 is the method and
  // 30 the first letter of the name. A count of 200 needs at least 200 * 46 = 9200 bytes of
  // directory, more than this small one has.
  const Case cases[] = {
      {"directory offset past the end", [&](std::string& b) { put32(b, end + 16, 0x7FFFFFF0); },
       "invalid Zip archive: the central directory lies outside the file", false},
      {"entry count larger than the directory",
       [&](std::string& b) { b[end + 8] = b[end + 10] = char(200); },
       "invalid Zip archive: the central directory is too small for its entry count", false},
      {"a 3 GiB central directory", [&](std::string& b) { put32(b, end + 12, 0xC0000000); },
       "unsupported Zip archive: the central directory of 3221225472 bytes exceeds the limit of "
       "134217728 bytes",
       false},
      {"split over disks", [&](std::string& b) { b[end + 4] = 1; },
       "unsupported Zip archive: archives split over several disks are not supported", false},
      {"local header signature", [](std::string& b) { b[0] = 'X'; },
       "invalid Zip archive: the local header of \"hello.txt\" is missing", true},
      {"local name differs", [](std::string& b) { b[30] = 'J'; }, disagrees, true},
      {"local method differs", [](std::string& b) { b[8] = 8; }, disagrees, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so that exactly one structure is wrong at a time.
    std::string bytes = good;
    c.damage(bytes);
    auto archive = cairnlight::zip::Archive::read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string message;
    // The flag is checked on both paths: damage to the end record must already fail the read,
    // while damage to a local header must go unnoticed until the entry is opened.
    if (!archive) {
      EXPECT_FALSE(c.on_open);
      message = archive.error();
    } else {
      EXPECT_TRUE(c.on_open);
      auto entry = archive->open(0);
      ASSERT_FALSE(entry);
      message = entry.error();
    }
    EXPECT_EQ(message, c.message);
  }
}

// Whole Deflate entries go through ISA-L from a size on and through libdeflate below it; damaged
// data must get the same outcome either way. Each case runs through a decoder that always tries
// ISA-L first, one that never does, and the default one, on two entries: text of exactly the size
// where ISA-L takes over (so a declared size one short of it and one over it fall on either
// side), and a larger one.
TEST(ZipReader, DamagedDeflateGetsTheSameMessageFromEitherDecoder) {
  using cairnlight::zip::Decoder;
  const std::string corrupt = "invalid Deflate data: the compressed data is corrupt or truncated";
  const std::string mismatch =
      "invalid Deflate data: the decompressed size differs from the declared size";
  // Makes repeatable text that compresses well: each word is 2 to 8 equal letters, one more letter
  // and a space. The first state is 3429651764, which gives 2 + 12 % 7 = 7 times "g", then "f", so
  // the text starts with "gggggggf ". The last word is cut to reach the exact size.
  auto words = [](std::size_t size) {
    std::string text;
    for (std::uint32_t x = 7; text.size() < size;) {
      x = x * 1103515245u + 12345u;
      text +=
          std::string(2 + (x >> 28) % 7, char('a' + (x >> 20) % 12)) + char('a' + (x >> 8) % 26);
      text += ' ';
    }
    text.resize(size);
    return text;
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;  // to the Deflate stream
    double share = 1;                          // of the size, declared
    std::int64_t more = 0;                     // added to the declared size
    std::uint32_t crc_flip = 0;
    std::string message;  // empty: decodes to the text; "?": fails, as every decoder agrees
  };
  // Returns a damage function that inverts one bit of the byte at this index. The stream must be
  // longer than the index; the largest one used is 1500.
  auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] ^= 0x10; }; };
  auto flip_from_end = [](std::size_t at) {
    return [at](std::string& b) { b[b.size() - at] ^= 0x10; };
  };
  // A final stored block that declares 5 bytes. The length check should be the complement, FFFA,
  // but is 0000. The explicit count of 10 is needed because the literal contains zero bytes, where
  // a plain C string would end.
  const std::string stored_bad_nlen("\x01\x05\x00\x00\x00hello", 10);
  // A fixed-Huffman block whose first symbol copies from one byte back, before the start.
  const std::string match_before_start("\x03\x02\x00\x00", 4);
  // The numbers after the damage are the share, the addition and the checksum flip. A stream cut
  // in half but declared at a quarter fills its output before the input runs out, so the size
  // message wins over the corrupt one. Setting both bits of 0x06 turns the first block's type into
  // 3, which Deflate reserves. With "?" the message depends on what the damaged bits happen to
  // decode to, so only agreement is required.
  const Case cases[] = {
      {"intact", [](std::string&) {}, 1, 0, 0, ""},
      {"bytes after the final block", [](std::string& b) { b += "trailing"; }, 1, 0, 0, ""},
      {"declared one byte short", [](std::string&) {}, 1, -1, 0, mismatch},
      {"declared one byte over", [](std::string&) {}, 1, 1, 0, mismatch},
      {"declared a quarter", [](std::string&) {}, 0.25, 0, 0, mismatch},
      {"declared empty", [](std::string&) {}, 0, 0, 0, mismatch},
      {"last byte cut", [](std::string& b) { b.pop_back(); }, 1, 0, 0, "?"},
      {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }, 1, 0, 0, corrupt},
      {"cut in half, declared a quarter", [](std::string& b) { b.resize(b.size() / 2); }, 0.25, 0,
       0, mismatch},
      {"empty", [](std::string& b) { b.clear(); }, 1, 0, 0, corrupt},
      {"block type 3", [](std::string& b) { b[0] |= 0x06; }, 1, 0, 0, corrupt},
      {"damaged code lengths", flip(3), 1, 0, 0, corrupt},
      {"damaged in the middle", flip(1500), 1, 0, 0, "?"},
      {"damaged near the end", flip_from_end(3), 1, 0, 0, "?"},
      {"wrong checksum", [](std::string&) {}, 1, 0, 1, "Invalid checksum"},
      {"stored block with a bad length check", [&](std::string& b) { b = stored_bad_nlen; }, 1, 0,
       0, corrupt},
      {"match before the start", [&](std::string& b) { b = match_before_start; }, 1, 0, 0, corrupt},
  };
  // Declared one byte short, the first size falls below the limit, and the default decoder then
  // goes to libdeflate although the text itself is long enough for ISA-L.
  for (std::size_t size : {Decoder::kIsalFrom, std::size_t(40000)}) {
    const std::string text = words(size);
    const std::string stream = cairnlight::testing::raw_deflate(text);
    const auto* text_bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes");
      std::string damaged = stream;
      c.damage(damaged);
      cairnlight::zip::Entry entry;
      entry.method = cairnlight::zip::kDeflate;
      // Signed arithmetic lets the addition be -1. For 40000 bytes, a share of 0.25 gives 10000
      // and "one byte short" gives 39999.
      entry.size = std::uint64_t(std::int64_t(double(size) * c.share) + c.more);
      // Always the checksum of the full text, also when another size is declared. Those cases
      // expect the size message, so the size has to be judged before the checksum.
      entry.crc32 = cairnlight::zip::crc32(std::span(text_bytes, size)) ^ c.crc_flip;
      // The entry is put together by hand, without an archive around it, and only refers to the
      // bytes of "damaged", which must stay unchanged until all three decoders have run.
      entry.data.memory =
          std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size());
      entry.data.size = damaged.size();
      // The argument is the size from which ISA-L is tried: SIZE_MAX is never reached, 0 always
      // is, and the default is left to the class.
      Decoder libdeflate_only(SIZE_MAX), isal_first(0), chosen_by_size;
      std::string first_message;
      for (Decoder* decoder : {&libdeflate_only, &isal_first, &chosen_by_size}) {
        std::vector<std::uint8_t> out(entry.size);
        auto decoded = decoder->decode(entry, out);
        if (c.message.empty()) {
          ASSERT_TRUE(decoded) << decoded.error();
          EXPECT_TRUE(std::equal(out.begin(), out.end(), text_bytes));
          continue;
        }
        ASSERT_FALSE(decoded);
        // The decoder limited to libdeflate runs first, so for "?" its message is the one the
        // other two have to repeat.
        if (first_message.empty()) first_message = decoded.error();
        EXPECT_EQ(decoded.error(), c.message == "?" ? first_message : c.message);
      }
    }
  }
}

TEST(ZipReader, NamesAreCodePage437UnlessFlaggedUtf8) {
  // ASCII stays as it is, while 0x82, 0xE1 and 0xFE are é, ß and a black square in code page 437.
  const std::uint8_t bytes[] = {'a', 0x82, 0xE1, 0xFE};
  EXPECT_EQ(cairnlight::zip::cp437_to_utf8(bytes), "a\u00e9\u00df\u25a0");
}

// The name of method-stored.zip's first entry ("hello.txt", 9 bytes) replaced in its central
// directory, with the flags and made-by host of each case.
TEST(ZipReader, UnflaggedNamesFromUnixAreUtf8WhenValid) {
  const std::string good = read_text(kFixtures / "method-stored.zip");
  const std::size_t end = good.size() - 22;
  std::size_t central = 0;
  // Reads the directory's offset from the end record, highest byte first: the bytes 34 12 00 00
  // give 0x1234. The cast to an unsigned byte keeps values above 0x7F from being sign-extended
  // into the result.
  for (int i = 3; i >= 0; --i) central = central << 8 | std::uint8_t(good[end + 16 + i]);
  struct Case {
    std::string name;  // 9 bytes
    std::uint8_t host;
    bool flagged;
    std::string expected;
  };
  // Host 3 is Unix and host 0 is MS-DOS. The same bytes appear under several settings to show
  // which one decides: the flag makes a name UTF-8 on either host, with U+FFFD for each invalid
  // byte, and without it only a Unix name that is valid UTF-8 is read as such.
  const Case cases[] = {
      {"Gr\xC3\xBC\xC3\x9F"
       "e.c",
       3, false, "Grüße.c"},
      {"Gr\x81\xE1"
       "e.txt",
       3, false, "Grüße.txt"},                        // not UTF-8: code page 437
      {"ab\xF5\x80\x80.txt", 3, false, "ab⌡ÇÇ.txt"},  // no UTF-8 lead byte above F4
      {"Gr\xC3\xBC\xC3\x9F"
       "e.c",
       0, false, "Gr├╝├ƒe.c"},  // MS-DOS: code page 437
      {"Gr\xC3\xBC\xC3\x9F"
       "e.c",
       0, true, "Grüße.c"},
      {"Gr\x81\xE1"
       "e.txt",
       3, true, "Gr\uFFFD\uFFFDe.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The name is replaced in place, so another length would move everything behind it and
    // contradict the length field of the record.
    ASSERT_EQ(c.name.size(), 9u);
    std::string bytes = good;
    // The high byte of the made-by field, which holds the host system.
    bytes[central + 5] = char(c.host);
    // The high byte of the entry's flags: 0x08 here is bit 11, which marks the name as UTF-8. The
    // other flags in this byte are cleared.
    bytes[central + 9] = c.flagged ? 0x08 : 0;
    // The name follows the 46 fixed bytes of a directory record.
    bytes.replace(central + 46, 9, c.name);
    auto archive = cairnlight::zip::Archive::read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(archive) << archive.error();
    // Only the directory is consulted here. The local header still says "hello.txt", so opening
    // the entry would fail because the two names disagree.
    auto entry = archive->directory().describe(0);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, c.expected);
  }
}

// Follows such a name through the whole unpack down to the file on disk, where the test above
// stops at the directory.
TEST_F(ExtractZip, AnInfoZipUtf8NameInstallsAsWritten) {
  ASSERT_TRUE(extract("infozip-utf8-name.zip"));
  EXPECT_EQ(read_text(dest_ / "Grüße.txt"), kHello);
}

}  // namespace
