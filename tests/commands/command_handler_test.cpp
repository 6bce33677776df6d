/*
 * Drives the command handler the way a front end does: a command name, a JSON argument document
 * and a reply callback go in, and one result comes back. The helper invoke() turns the callback
 * into a value a test can wait for, and describe() flattens that value to text, so tables can
 * compare whole answers as strings. The fixture gives each test its own data directory, worker
 * pool and front end. Calls within one test share the files in that directory, so their order
 * matters.
 */
#include <chrono>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "commands/command_table.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::ScratchDir;
using testing::TestFrontEnd;

struct Call {
  bool handled = false;
  std::optional<CommandResult> result;
};

// Leaves `result` empty in two cases: the name was declined, or no answer came within ten seconds.
// The promise and the counter are shared with the callback because a late answer may arrive after
// this function has returned.
Call invoke(CommandHandler& handler, std::shared_ptr<const FrontEnd> app, std::string_view name,
            std::string_view args_json) {
  auto args = parse_json_document(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Call call;
  call.handled = handler.handle(app, name, *args, [answered, count](CommandResult result) {
    // A second set_value() on a promise throws, so only the first answer is stored; further ones
    // just raise the count checked below.
    if (count->fetch_add(1) == 0) answered->set_value(std::move(result));
  });
  // A declined name is expected to bring no answer, so waiting for one would use up the full ten
  // seconds and report a failure.
  if (!call.handled) return call;
  auto future = answered->get_future();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return call;
  }
  call.result = future.get();
  EXPECT_EQ(count->load(), 1) << "answered more than once: " << name;
  return call;
}

// A command with nothing to return answers JSON null, which reads "ok null" here.
std::string describe(const CommandResult& result) {
  return result ? "ok " + result->dump() : "error " + result.error();
}

// Members are destroyed in reverse order: the handler goes before the pool it was built on, and
// the scratch directory goes last.
class CommandHandlerTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  platform::TaskPool pool{2};
  CommandHandler handler{pool};
  // The "data" directory is only named here, not created; tests that need it beforehand create it
  // themselves.
  std::shared_ptr<TestFrontEnd> app = std::make_shared<TestFrontEnd>(scratch.path() / "data");
};

TEST_F(CommandHandlerTest, DeclinesNamesOutsideTheTable) {
  // Names match exactly: other case, a trailing space, camel case, the empty name and a mere
  // prefix of `launch_game` are all declined.
  for (std::string_view name : {"Login", "SIGN_OUT", "sign_out ", "signOut", "", "launch"}) {
    EXPECT_FALSE(invoke(handler, app, name, "{}").handled) << name;
  }
  EXPECT_EQ(command_not_found("Sign_out"), "Command Sign_out not found");
}

struct DispatchCase {
  std::string_view name;
  std::string_view args;
  std::string expected;
};

TEST_F(CommandHandlerTest, DecodesArgumentsAndAnswersOnce) {
  // The rows run in order on one data directory. The first load finds nothing and gives null;
  // saving ["a","b"] by position makes the next load return access "a" and refresh "b"; the later
  // object form replaces both with "x" and "r". Unknown keys are ignored, while a duplicate of a
  // known one is refused.
  const DispatchCase cases[] = {
      {"load_saved_session", "{}", "ok null"},
      {"sign_out", R"({"unused":1})", "ok null"},
      {"save_saved_session", "{}",
       "error invalid args `tokens` for command `save_saved_session`: command save_saved_session "
       "missing required key tokens"},
      {"save_saved_session", R"({"tokens":{"access":"a"}})",
       "error invalid args `tokens` for command `save_saved_session`: missing field `refresh`"},
      {"save_saved_session", R"({"tokens":{"access":"a","refresh":null}})",
       "error invalid args `tokens` for command `save_saved_session`: invalid type: null, "
       "expected a string"},
      {"save_saved_session", R"({"tokens":{"access":"a","refresh":"b","access":"c"}})",
       "error invalid args `tokens` for command `save_saved_session`: duplicate field `access`"},
      {"save_saved_session", R"({"tokens":["a","b","c"]})",
       "error invalid args `tokens` for command `save_saved_session`: invalid length 3, expected "
       "struct AuthTokens with 2 elements"},
      {"save_saved_session", R"({"tokens":"ab"})",
       "error invalid args `tokens` for command `save_saved_session`: invalid type: string \"ab\", "
       "expected struct AuthTokens"},
      {"save_saved_session", R"({"tokens":["a","b"]})", "ok null"},
      {"load_saved_session", "{}", R"(ok {"access":"a","refresh":"b"})"},
      {"save_saved_session", R"({"tokens":{"refresh":"r","extra":[1],"access":"x"},"more":2})",
       "ok null"},
      {"load_saved_session", "{}", R"(ok {"access":"x","refresh":"r"})"},
      {"launch_game", R"({"tokens":{"access":"a"}})",
       "error invalid args `tokens` for command `launch_game`: missing field `refresh`"},
      {"login", R"({"password":"p"})",
       "error invalid args `username` for command `login`: command login missing required key "
       "username"},
      {"login", R"({"username":"u","password":7})",
       "error invalid args `password` for command `login`: invalid type: integer `7`, expected a "
       "string"},
      {"check_update", R"({"access_token":"t"})",
       "error invalid args `accessToken` for command `check_update`: command check_update missing "
       "required key accessToken"},
      {"download_and_install", R"({"accessToken":false})",
       "error invalid args `accessToken` for command `download_and_install`: invalid type: "
       "boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    Call call = invoke(handler, app, c.name, c.args);
    // These two must be ASSERTs, since the next line dereferences the result.
    ASSERT_TRUE(call.handled) << c.name;
    ASSERT_TRUE(call.result.has_value()) << c.name;
    EXPECT_EQ(describe(*call.result), c.expected) << c.name << " " << c.args;
  }
}

// Arguments have to be decoded before the launch does any work: a missing `access` must not even
// create the data directory.
TEST_F(CommandHandlerTest, LaunchWithBadTokensTouchesNoFile) {
  Call call = invoke(handler, app, "launch_game", R"({"tokens":{"refresh":"r"}})");
  ASSERT_TRUE(call.result && !call.result->has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "data"));
}

TEST_F(CommandHandlerTest, LaunchFailsWithTheInstallDirectoryError) {
  std::filesystem::create_directories(scratch.path() / "data");
  // A plain file takes the name the launch needs for its directory, so creating that directory
  // fails with EEXIST, error 17 on Linux.
  testing::write_text(scratch.path() / "data" / "game", "not a directory");
  Call call = invoke(handler, app, "launch_game", R"({"tokens":["a","b"]})");
  ASSERT_TRUE(call.result);
  EXPECT_EQ(describe(*call.result), "error File exists (os error 17)");
}

// No working token stays on disk once the player signed out: the game's session file goes with
// the launcher's.
TEST_F(CommandHandlerTest, SignOutRemovesTheGameSessionToo) {
  const auto data = scratch.path() / "data";
  ASSERT_EQ(describe(*invoke(handler, app, "save_saved_session", R"({"tokens":["a","r"]})").result),
            "ok null");
  // No game installed: the launch fails, but only after writing the game's session file.
  EXPECT_EQ(describe(*invoke(handler, app, "launch_game", R"({"tokens":["a","r"]})").result),
            "error game executable not found at " + (data / "game" / "Quillrun").string());
  // Without this check the absence tested below would prove nothing, as the file might never have
  // been written.
  ASSERT_TRUE(std::filesystem::exists(data / "game" / "session.json"));
  // The second round signs out with both files already gone, which must still succeed.
  for (int time = 0; time < 2; ++time) {
    EXPECT_EQ(describe(*invoke(handler, app, "sign_out", "{}").result), "ok null");
    EXPECT_FALSE(std::filesystem::exists(data / "launcher_session.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "game" / "session.json"));
  }
}

TEST_F(CommandHandlerTest, UnknownDataDirectory) {
  auto nowhere = std::make_shared<TestFrontEnd>("");
  // The empty path makes the front end answer "unknown path". Loading treats that as having no
  // saved session, while the other commands here pass the error on.
  const DispatchCase cases[] = {
      {"load_saved_session", "{}", "ok null"},
      {"sign_out", "{}", "error unknown path"},
      {"save_saved_session", R"({"tokens":["a","b"]})", "error unknown path"},
      {"launch_game", R"({"tokens":["a","b"]})", "error unknown path"},
      {"download_and_install", R"({"accessToken":"t"})", "error unknown path"},
  };
  for (const auto& c : cases) {
    Call call = invoke(handler, nowhere, c.name, c.args);
    ASSERT_TRUE(call.result) << c.name;
    EXPECT_EQ(describe(*call.result), c.expected) << c.name;
  }
}

TEST_F(CommandHandlerTest, AsynchronousCommandsRunOffTheCallingThread) {
  // A reply on the caller's thread before handle() returns would deadlock a front end that
  // answers on its own loop; async commands must always come back from a worker.
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> replied_on;
  auto args = parse_json_document("{}");
  // The empty arguments lack a username, so this covers the error reply too: it must also come
  // from a worker. The callback writes to a local by reference, and the blocking get() below keeps
  // that local alive until the reply is in.
  ASSERT_TRUE(handler.handle(app, "login", *args, [&](CommandResult) {
    replied_on.set_value(std::this_thread::get_id());
  }));
  EXPECT_NE(replied_on.get_future().get(), caller);
}

TEST_F(CommandHandlerTest, SecondUpdateIsRefusedWhileOneRuns) {
  // O_CREAT makes the lock file but not its parent directory.
  std::filesystem::create_directories(scratch.path() / "data");
  int held = ::open((scratch.path() / "data" / "update.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file description, so the handler's own open of this file
  // conflicts with it even inside one process. It stays held until invoke() has the answer.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Call call = invoke(handler, app, "download_and_install", R"({"accessToken":"t"})");
  ::close(held);
  ASSERT_TRUE(call.result);
  EXPECT_EQ(describe(*call.result), "error an update is already in progress");
}

}  // namespace
}  // namespace cairnlight
