/*
 * Turns named commands with JSON arguments into login, saved-session, update and launch
 * operations, and carries out a whole-archive update. CommandHandler::handle looks the name up in
 * a table; the function found there decodes the arguments it needs through CommandArgs, runs the
 * operation and returns JSON or an error text. An update takes a lock beside the install
 * directory, repairs what an earlier run left, asks for the latest version, then downloads the
 * archive and unpacks it over the install. Update, check and launch share that lock, and recovery
 * has to run under it.
 */
#include "lib.hpp"

#include <exception>
#include <utility>

#include "api_client.hpp"
#include "install.hpp"
#include "install_commit.hpp"
#include "install_manifest.hpp"
#include "platform/lock.hpp"
#include "platform/paths.hpp"
#include "session.hpp"

namespace cairnlight {

namespace {

constexpr std::string_view kArchiveFileName = "quillrun-update.zip";
// Created in the parent of the install directory, so it stays clear of the files an update
// replaces.
constexpr std::string_view kUpdateLockFileName = "update.lock";

// One argument member of a command call, decoded the way every command decodes its parameters.
class CommandArgs {
 public:
  // Keeps a reference to the document, so the object must not outlive `args`; the command name is
  // copied for the error texts.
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

  std::expected<AuthTokens, std::string> tokens(const std::string& key) const {
    auto value = member(key);
    if (!value) return std::unexpected(value.error());
    auto tokens = auth_tokens_from_json(args_, **value, member_pointer("", key));
    if (!tokens) return std::unexpected(invalid(key, tokens.error()));
    return *tokens;
  }

 private:
  // The pointer returned on success points into the caller's document and is valid as long as that
  // is.
  std::expected<const Json*, std::string> member(const std::string& key) const {
    const Json& object = args_.value;
    // Arguments that are not an object, such as an array or null, take the same path as a missing
    // key, so find() is not used on them.
    auto found = object.is_object() ? object.find(key) : object.end();
    if (found == object.end())
      return std::unexpected(invalid(key, "command " + command_ + " missing required key " + key));
    return &*found;
  }

  // For key "username" of "login" the text starts: invalid args `username` for command `login`:,
  // followed by the detail.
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

// The steps stop at the first failure, so the game is not started when settling the install or
// writing its session file fails.
CommandResult run_launch_game(const AppHandle& app, const AuthTokens& tokens) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // A build half moved into place is never started.
  if (auto settled = whole_archive::settle_install(*dir); !settled)
    return std::unexpected(settled.error());
  if (auto written = install::write_game_session(*dir, tokens); !written)
    return std::unexpected(written.error());
  return null_or_error(install::launch_game(*dir));
}

CommandResult run_load_saved_session(const AppHandle& app, const CommandArgs&) {
  auto tokens = session::load_launcher_session(app);
  // Having no session to load is a normal answer, sent as null rather than as an error.
  return tokens ? to_json(*tokens) : Json(nullptr);
}

CommandResult run_save_saved_session(const AppHandle& app, const CommandArgs& args) {
  auto tokens = args.tokens("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  return null_or_error(session::save_launcher_session(app, *tokens));
}

CommandResult run_sign_out(const AppHandle& app, const CommandArgs&) {
  return null_or_error(session::clear_launcher_session(app));
}

CommandResult run_launch_game_command(const AppHandle& app, const CommandArgs& args) {
  auto tokens = args.tokens("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  return run_launch_game(app, *tokens);
}

CommandResult run_login(const AppHandle&, const CommandArgs& args) {
  auto username = args.string("username");
  if (!username) return std::unexpected(username.error());
  auto password = args.string("password");
  if (!password) return std::unexpected(password.error());
  return json_or_error(login(*username, *password));
}

CommandResult run_check_update(const AppHandle& app, const CommandArgs& args) {
  auto token = args.string("accessToken");
  if (!token) return std::unexpected(token.error());
  return json_or_error(check_update(app, *token));
}

CommandResult run_download_and_install(const AppHandle& app, const CommandArgs& args) {
  auto token = args.string("accessToken");
  if (!token) return std::unexpected(token.error());
  return null_or_error(download_and_install(app, *token));
}

// Direct commands are decoded and run on the calling thread; asynchronous ones on a worker, as
// they block on the network or the disk.
enum class Runs { kDirect, kAsync };

// `body` is a plain function pointer, which lets the table be constexpr and gives all commands one
// signature.
struct Command {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const AppHandle&, const CommandArgs&);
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

// The result points into a table with static lifetime, so a worker may keep it after the call that
// looked it up has returned.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

// False means the name is unknown and `reply` was not called. True means the command was taken on:
// a direct one has already replied by then, an asynchronous one may still be running.
bool CommandHandler::handle(std::shared_ptr<const AppHandle> app, std::string_view name,
                            const JsonDocument& args, CommandReply reply) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->runs == Runs::kDirect) {
    reply(command->body(*app, CommandArgs(name, args)));
    return true;
  }

  // The worker can outlive this call, so it owns a copy of the arguments and a share of the app.
  // `name` is only a view of the caller's text, which is why the task reads command->name instead.
  pool_.submit([app = std::move(app), command, args, reply = std::move(reply)] {
    CommandResult result;
    // An exception from the command becomes an error result, so the caller still gets an answer.
    try {
      result = command->body(*app, CommandArgs(command->name, args));
    } catch (const std::exception& error) {
      result = std::unexpected(std::string("background task failed: ") + error.what());
    }
    // Outside the try block, so an exception thrown by the reply itself cannot lead to a second
    // reply.
    reply(std::move(result));
  });
  return true;
}

std::expected<AuthTokens, std::string> login(std::string_view username, std::string_view password) {
  return api_client::login(username, password);
}

std::expected<UpdateStatus, std::string> check_update(const AppHandle& app,
                                                      std::string_view access_token) {
  auto latest = api_client::latest_version(access_token);
  if (!latest) return std::unexpected(latest.error());
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // A commit left unfinished only delays the answer: the record still names the old build.
  (void)whole_archive::settle_install(*dir);
  auto installed = install::read_installed_version(*dir);
  // Without a recorded version the flag is false, as it is when "1.2" is recorded and "1.3" is the
  // latest; it takes an exact match of the two.
  return UpdateStatus{*latest, installed && *installed == *latest};
}

namespace whole_archive {

std::expected<std::filesystem::path, std::string> archive_path() {
  auto temp_dir = platform::temp_dir();
  if (!temp_dir) return std::unexpected(temp_dir.error());
  return *temp_dir / kArchiveFileName;
}

// The lock is held until the last copy of the returned pointer is gone. shared_ptr<void> hides the
// lock's type from callers yet still destroys it as a FileLock.
std::expected<std::shared_ptr<void>, std::string> lock_updates(
    const std::filesystem::path& install_dir) {
  // Two runs would write the same archive and the same install directory.
  auto lock = platform::FileLock::try_acquire(install_dir.parent_path() / kUpdateLockFileName);
  // Two levels of result: the outer one fails when the attempt itself went wrong, the inner one is
  // empty when another holder has the lock.
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected("an update is already in progress");
  return std::make_shared<platform::FileLock>(std::move(**lock));
}

// The caller must hold the update lock, as settle_install and start_update do; otherwise this
// could work on files a running update is still writing.
std::expected<void, std::string> recover_install(const std::filesystem::path& install_dir) {
  if (auto finished = install::finish_interrupted_commit(install_dir); !finished)
    return std::unexpected(finished.error());
  // Checked after the interrupted commit has been finished, so parts that commit may still need
  // are not removed before it.
  if (install::unfinished_update(install_dir)) install::remove_leftover_parts(install_dir);
  return {};
}

// Takes the lock just for the recovery and drops it on return.
std::expected<void, std::string> settle_install(const std::filesystem::path& install_dir) {
  auto lock = platform::FileLock::try_acquire(install_dir.parent_path() / kUpdateLockFileName);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};  // an update runs and finishes it
  return recover_install(install_dir);
}

// Calls recover_install directly rather than settle_install, because it already holds the lock
// that settle_install would try to take.
std::expected<UpdateStart, std::string> start_update(const AppHandle& app,
                                                     std::string_view access_token,
                                                     std::string_view base_url) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto lock = lock_updates(*dir);
  if (!lock) return std::unexpected(lock.error());
  // Comes before the version request, so an interrupted commit is repaired even when the network
  // is down.
  if (auto recovered = recover_install(*dir); !recovered) return std::unexpected(recovered.error());
  auto version = api_client::latest_version(access_token, base_url);
  if (!version) return std::unexpected(version.error());
  // Moving the lock into the result keeps it held after this function returns, through the
  // download and install that follow.
  return UpdateStart{std::move(*dir), std::move(*lock), std::move(*version)};
}

// Expects the update lock to be held by the caller. The order of steps matters: mark, unpack,
// record the version, clear the mark.
std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version) {
  // From here until the version is recorded the install may hold files of two builds, and says
  // so; what the old manifest says no longer holds.
  if (auto marked = install::mark_update_unfinished(install_dir, version); !marked) return marked;
  (void)install::forget_install_manifest(install_dir);
  // Files are rewritten in place, so a failure here can leave a mix of builds; returning early
  // keeps the unfinished mark set.
  if (auto extracted = install::extract_zip(archive, install_dir); !extracted)
    return std::unexpected(extracted.error());
  // Only speeds up later checks, so it never fails the install: without it the install is
  // unknown and gets checked byte by byte.
  (void)install::record_install_manifest(archive, install_dir, version);
  // The archive goes after the manifest step, which is given its path. A failed removal is
  // ignored, since the build is already unpacked.
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  // Recorded before the mark is cleared: a stop between the two leaves a complete build still
  // marked unfinished, not an unmarked one with the old version on record.
  if (auto recorded = install::write_installed_version(install_dir, version); !recorded)
    return recorded;
  return install::clear_unfinished_update(install_dir);
}

std::expected<void, std::string> download_and_install(const AppHandle& app,
                                                      std::string_view access_token,
                                                      const std::filesystem::path& install_dir,
                                                      const std::string& version,
                                                      std::string_view base_url) {
  auto archive = archive_path();
  if (!archive) return std::unexpected(archive.error());
  // A failed download returns before install() is reached, so the install is not marked
  // unfinished.
  if (auto downloaded = api_client::download_build_to_file(app, access_token, *archive, base_url);
      !downloaded)
    return std::unexpected(downloaded.error());
  return install(*archive, install_dir, version);
}

}  // namespace whole_archive

std::expected<void, std::string> download_and_install(const AppHandle& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  // `update` owns the lock and must stay alive until the install below is done; letting it go
  // earlier would allow a second run to start.
  auto update = whole_archive::start_update(app, access_token, base_url);
  if (!update) return std::unexpected(update.error());
  return whole_archive::download_and_install(app, access_token, update->install_dir,
                                             update->version, base_url);
}

}  // namespace cairnlight
