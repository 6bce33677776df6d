/*
 * Tests how the launcher session is kept on disk: saving, loading and clearing one JSON file in a
 * real scratch directory. They look at the raw bytes and the file mode as well as the round trip,
 * so a change of format or permissions fails even if save and load still agree with each other.
 * The failure cases also check what is left on disk afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::read_text;
using testing::write_text;

// GoogleTest builds a new fixture for each test, so no session carries over. The members
// initialise in declaration order and build on one another: `data` needs `scratch`, and `app` and
// `file` need `data`, so they must not be reordered.
class SessionTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;
  // Two levels below the scratch directory, so creating it must create its parent as well.
  std::filesystem::path data = scratch.path() / "deep" / "data";
  testing::TestFrontEnd app{data};
  std::filesystem::path file = data / "launcher_session.json";
};

// Finding no session is the expected result here, yet the load must still leave the directory
// behind.
TEST_F(SessionTest, FirstLoadCreatesTheDataDirectory) {
  EXPECT_FALSE(session::load_launcher_session(app));
  EXPECT_TRUE(std::filesystem::is_directory(data));
}

TEST_F(SessionTest, SaveWritesCompactOwnerOnlyFileThatLoadsBack) {
  // A pair of empty tokens is a valid session, distinct from having none. The last pair mixes
  // non-ASCII text with characters that JSON must escape.
  const AuthTokens cases[] = {
      {"acc", "ref"},
      {"", ""},
      {"jeton-é-雪", "q\"uote\\back\nline\x01"},
  };
  for (const auto& tokens : cases) {
    ASSERT_TRUE(session::save_launcher_session(app, tokens));
    EXPECT_EQ(read_text(file), to_json(tokens).dump());
    EXPECT_EQ(testing::file_mode(file), 0600u);
    EXPECT_EQ(session::load_launcher_session(app), tokens);
  }
  EXPECT_EQ(read_text(file), R"({"access":"jeton-é-雪","refresh":"q\"uote\\back\nline\u0001"})");
}

// What save writes, load reads: a pair over the file's cap is refused, not kept and then lost.
TEST_F(SessionTest, SaveRefusesTokensLoadWouldRefuse) {
  constexpr std::size_t kCap = std::size_t(1) << 20;
  // The bytes around an empty access token: {"access":"","refresh":"r"} is 27 long, so `largest`
  // gets 1048576 - 27 = 1048549 letters and fills the cap exactly.
  const std::size_t frame = to_json(AuthTokens{"", "r"}).dump().size();
  const AuthTokens largest{std::string(kCap - frame, 'a'), "r"};
  ASSERT_TRUE(session::save_launcher_session(app, largest));
  EXPECT_EQ(std::filesystem::file_size(file), kCap);
  EXPECT_EQ(session::load_launcher_session(app), largest);

  // One byte over, and one whose escapes (6 bytes a control character) carry it over.
  const AuthTokens over[] = {{largest.access + "a", "r"}, {std::string(kCap / 6, '\x01'), "r"}};
  // The second pair has 1048576 / 6 = 174762 control characters, which escape to 1048572 bytes;
  // with the 27 around them that is 1048599, 23 over the cap. The limit therefore applies to the
  // encoded size, not to the token length.
  for (const auto& tokens : over) {
    EXPECT_EQ(session::save_launcher_session(app, tokens).error(),
              "the session is too large to remember: its tokens take more than 1 MiB");
    EXPECT_EQ(session::load_launcher_session(app), largest) << "the earlier session stays";
  }
}

// The old content is longer than the new, so overwriting without truncating would leave a tail
// that the exact comparison catches.
TEST_F(SessionTest, SaveNarrowsAWiderExistingFile) {
  std::filesystem::create_directories(data);
  write_text(file, "{\"access\":\"old-and-much-longer-than-the-new-one\",\"refresh\":\"x\"}");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(session::save_launcher_session(app, {"a", "b"}));
  EXPECT_EQ(testing::file_mode(file), 0600u);
  EXPECT_EQ(read_text(file), R"({"access":"a","refresh":"b"})");
}

TEST_F(SessionTest, LoadAcceptsOnlyCompleteTokenPairs) {
  struct Case {
    std::string content;
    std::optional<AuthTokens> expected;
  };
  // Key order and unknown keys do not matter, an array is read as access then refresh, and
  // trailing white space is accepted. Other trailing text, a repeated or missing key, a wrong type
  // and invalid UTF-8 each yield no session.
  const Case cases[] = {
      {R"({"refresh":"r","access":"a"})", AuthTokens{"a", "r"}},
      {R"({"access":"a","refresh":"r","user":{"id":1}})", AuthTokens{"a", "r"}},
      {R"(["a","r"])", AuthTokens{"a", "r"}},
      {"{\"access\":\"a\",\"refresh\":\"r\"}\n  \t", AuthTokens{"a", "r"}},
      {R"({"access":"a","refresh":"r"} x)", std::nullopt},
      {R"({"access":"a","refresh":"r"}{})", std::nullopt},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"access":1,"refresh":"r"})", std::nullopt},
      {R"({"access":"a","refresh":"r","access":"b"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"{\"access\":\"\xff\",\"refresh\":\"r\"}", std::nullopt},
      {"null", std::nullopt},
  };
  std::filesystem::create_directories(data);
  for (const auto& c : cases) {
    write_text(file, c.content);
    EXPECT_EQ(session::load_launcher_session(app), c.expected) << c.content;
    // Checked for the accepted contents too, so a successful load must not rewrite the file in its
    // own format.
    EXPECT_EQ(read_text(file), c.content) << "a failed load must leave the file alone";
  }
}

// Clearing a file that is already gone counts as success, and content that is no valid session
// must not prevent its removal.
TEST_F(SessionTest, ClearRemovesTheFileAndIsIdempotent) {
  ASSERT_TRUE(session::save_launcher_session(app, {"a", "b"}));
  EXPECT_TRUE(session::clear_launcher_session(app));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(session::clear_launcher_session(app));
  write_text(file, "garbage");
  EXPECT_TRUE(session::clear_launcher_session(app));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SessionTest, FileSystemFailuresCarryTheSystemErrorText) {
  std::filesystem::create_directories(file);  // a directory where the file belongs
  // The numbers are Linux errno values: 21 is EISDIR and 17, further down, is EEXIST.
  EXPECT_EQ(session::save_launcher_session(app, {"a", "b"}).error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(session::clear_launcher_session(app).error(), "Is a directory (os error 21)");
  // Load has no error text to compare; an unreadable session looks the same as none.
  EXPECT_FALSE(session::load_launcher_session(app));

  testing::TestFrontEnd blocked{scratch.path() / "file" / "data"};
  // A plain file now stands where the parent of the data directory would have to be, so the save
  // fails while creating directories.
  write_text(scratch.path() / "file", "");
  EXPECT_EQ(session::save_launcher_session(blocked, {"a", "b"}).error(),
            "File exists (os error 17)");
}

// The save must fail outright when a link stands in the file's place, and the link's target must
// keep its content.
TEST_F(SessionTest, SaveDoesNotWriteThroughASymbolicLink) {
  std::filesystem::create_directories(data);
  std::filesystem::path elsewhere = scratch.path() / "elsewhere.json";
  write_text(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, file);
  EXPECT_FALSE(session::save_launcher_session(app, {"a", "b"}));
  EXPECT_EQ(read_text(elsewhere), "keep");
}

}  // namespace
}  // namespace cairnlight
