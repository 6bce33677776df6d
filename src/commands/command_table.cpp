/*
 * Finds a command by name in a fixed table, decodes its arguments from JSON and turns what its
 * body returns into a single CommandResult. handle picks the row, then runs the body at once or
 * submits it to the pool, and passes the result to the reply. A body pulls each argument through
 * CommandArgs, which words the error for a missing or ill-typed one, and stops at the first that
 * fails. The bodies share no state of their own: a call works on the front end and the arguments
 * it was handed.
 */
#include "commands/command_table.hpp"

#include <exception>
#include <utility>

#include "api_client.hpp"
#include "session.hpp"
#include "update/player.hpp"
#include "update/update_check.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight {

namespace {

// One argument member of a command call, decoded the way every command decodes its parameters.
class CommandArgs {
 public:
  // The command name is copied, but the arguments are held by reference, so the document must
  // outlive this object. handle builds it as a temporary that lasts just for the call of the body.
  CommandArgs(std::string_view command, const JsonDocument& args)
      : command_(command), args_(args) {}

  std::expected<std::string, std::string> string(const std::string& key) const {
    auto value = member(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string())
      return std::unexpected(
          invalid(key, "invalid type: " + describe_json_value(**value) + ", expected a string"));
    return (*value)->get<std::string>();
  }

  // The whole document goes along with the value and its JSON pointer, so the token decoder knows
  // where in the call the value sits. Its error is wrapped like that of a plain string argument.
  std::expected<AuthTokens, std::string> tokens(const std::string& key) const {
    auto value = member(key);
    if (!value) return std::unexpected(value.error());
    auto tokens = auth_tokens_from_json(args_, **value, member_pointer("", key));
    if (!tokens) return std::unexpected(invalid(key, tokens.error()));
    return *tokens;
  }

 private:
  // Arguments that are not a JSON object are treated as an object without members, so a required
  // key is reported as missing. The pointer returned points into the caller's document.
  std::expected<const Json*, std::string> member(const std::string& key) const {
    const Json& object = args_.value;
    auto found = object.is_object() ? object.find(key) : object.end();
    if (found == object.end())
      return std::unexpected(invalid(key, "command " + command_ + " missing required key " + key));
    return &*found;
  }

  // A login without a username reads: invalid args `username` for command `login`: command login
  // missing required key username.
  std::string invalid(const std::string& key, const std::string& detail) const {
    return "invalid args `" + key + "` for command `" + command_ + "`: " + detail;
  }

  std::string command_;
  const JsonDocument& args_;
};

CommandResult null_or_error(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

template <typename T>
CommandResult json_or_error(const std::expected<T, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return to_json(*outcome);
}

// Having no saved session is an ordinary answer, null, and not an error.
CommandResult run_load_saved_session(const FrontEnd& app, const CommandArgs&) {
  auto tokens = session::load_launcher_session(app);
  return tokens ? to_json(*tokens) : Json(nullptr);
}

CommandResult run_save_saved_session(const FrontEnd& app, const CommandArgs& args) {
  auto tokens = args.tokens("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  return null_or_error(session::save_launcher_session(app, *tokens));
}

CommandResult run_sign_out(const FrontEnd& app, const CommandArgs&) {
  return null_or_error(player::sign_out(app));
}

CommandResult run_launch_game_command(const FrontEnd& app, const CommandArgs& args) {
  auto tokens = args.tokens("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  return null_or_error(player::launch_game(app, *tokens));
}

// Arguments are checked in order, so when both are missing the message names the username.
CommandResult run_login(const FrontEnd&, const CommandArgs& args) {
  auto username = args.string("username");
  if (!username) return std::unexpected(username.error());
  auto password = args.string("password");
  if (!password) return std::unexpected(password.error());
  return json_or_error(api_client::login(*username, *password));
}

CommandResult run_check_update(const FrontEnd& app, const CommandArgs& args) {
  auto token = args.string("accessToken");
  if (!token) return std::unexpected(token.error());
  return json_or_error(check_update(app, *token));
}

CommandResult run_download_and_install(const FrontEnd& app, const CommandArgs& args) {
  auto token = args.string("accessToken");
  if (!token) return std::unexpected(token.error());
  return null_or_error(download_and_install(app, *token));
}

// Direct commands are decoded and run on the calling thread; asynchronous ones on a worker, as
// they block on the network or the disk.
enum class Runs { kDirect, kAsync };

// The body is a plain function pointer, which lets the table be constexpr and lets a worker keep a
// pointer to its row after handle has returned.
struct Command {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const FrontEnd&, const CommandArgs&);
};

constexpr Command kCommands[] = {
    {"login", Runs::kAsync, run_login},
    {"load_saved_session", Runs::kDirect, run_load_saved_session},
    {"save_saved_session", Runs::kDirect, run_save_saved_session},
    {"sign_out", Runs::kDirect, run_sign_out},
    {"check_update", Runs::kAsync, run_check_update},
    {"download_and_install", Runs::kAsync, run_download_and_install},
    {"launch_game", Runs::kDirect, run_launch_game_command},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

bool CommandHandler::handle(std::shared_ptr<const FrontEnd> app, std::string_view name,
                            const JsonDocument& args, CommandReply reply) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->runs == Runs::kDirect) {
    reply(command->body(*app, CommandArgs(name, args)));
    return true;
  }

  // The worker may start after handle has returned, so the lambda owns a copy of the arguments and
  // shares ownership of the front end. The name is a view of the caller's text and is not
  // captured; the row's own name, a literal, stands in for it.
  pool_.submit([app = std::move(app), command, args, reply = std::move(reply)] {
    CommandResult result;
    // An exception becomes an error answer here, so the reply below still runs and the front end
    // is not left waiting.
    try {
      result = command->body(*app, CommandArgs(command->name, args));
    } catch (const std::exception& error) {
      result = std::unexpected(std::string("background task failed: ") + error.what());
    }
    reply(std::move(result));
  });
  return true;
}

}  // namespace cairnlight
