#include "lib.hpp"

#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "api_client.hpp"
#include "install.hpp"
#include "install_manifest.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "session.hpp"

namespace cairnlight {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

constexpr std::string_view kArchiveFileName = "quillrun-update.zip";
constexpr std::string_view kUpdateLockFileName = "update.lock";

// One argument member of a command call, decoded the way every command decodes its parameters.
class CommandArgs {
 public:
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
  std::expected<const Json*, std::string> member(const std::string& key) const {
    const Json& object = args_.value;
    auto found = object.is_object() ? object.find(key) : object.end();
    if (found == object.end())
      return std::unexpected(invalid(key, "command " + command_ + " missing required key " + key));
    return &*found;
  }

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

CommandResult run_launch_game(const AppHandle& app, const AuthTokens& tokens) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto written = install::write_game_session(*dir, tokens); !written)
    return std::unexpected(written.error());
  return null_or_error(install::launch_game(*dir));
}

// Direct commands: decoded and run on the calling thread.
CommandResult run_direct(const AppHandle& app, std::string_view name, const CommandArgs& args) {
  if (name == "load_saved_session") {
    auto tokens = session::load_launcher_session(app);
    return tokens ? to_json(*tokens) : Json(nullptr);
  }
  if (name == "save_saved_session") {
    auto tokens = args.tokens("tokens");
    if (!tokens) return std::unexpected(tokens.error());
    return null_or_error(session::save_launcher_session(app, *tokens));
  }
  if (name == "sign_out") return null_or_error(session::clear_launcher_session(app));
  auto tokens = args.tokens("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  return run_launch_game(app, *tokens);
}

// Asynchronous commands: decoded and run on a worker.
CommandResult run_async(const AppHandle& app, std::string_view name, const CommandArgs& args) {
  if (name == "login") {
    auto username = args.string("username");
    if (!username) return std::unexpected(username.error());
    auto password = args.string("password");
    if (!password) return std::unexpected(password.error());
    return json_or_error(login(*username, *password));
  }
  auto token = args.string("accessToken");
  if (!token) return std::unexpected(token.error());
  if (name == "check_update") return json_or_error(check_update(app, *token));
  return null_or_error(download_and_install(app, *token));
}

bool is_async_command(std::string_view name) {
  return name == "login" || name == "check_update" || name == "download_and_install";
}

bool is_direct_command(std::string_view name) {
  return name == "load_saved_session" || name == "save_saved_session" || name == "sign_out" ||
         name == "launch_game";
}

// Held for the whole of one download-and-install, across every launcher process of the user:
// two runs would write the same archive and the same install directory.
class UpdateLock {
 public:
  static std::expected<UpdateLock, std::string> acquire(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(platform::last_system_error_text());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::unexpected("an update is already in progress");
      return std::unexpected(platform::system_error_text(error));
    }
    return UpdateLock(fd);
  }
  UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

bool CommandHandler::handle(std::shared_ptr<const AppHandle> app, std::string_view name,
                            const JsonDocument& args, CommandReply reply) {
  if (is_direct_command(name)) {
    reply(run_direct(*app, name, CommandArgs(name, args)));
    return true;
  }
  if (!is_async_command(name)) return false;

  pool_.submit([app = std::move(app), name = std::string(name), args, reply = std::move(reply)] {
    CommandResult result;
    try {
      result = run_async(*app, name, CommandArgs(name, args));
    } catch (const std::exception& error) {
      result = std::unexpected(std::string("background task failed: ") + error.what());
    }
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
  auto installed = install::read_installed_version(*dir);
  return UpdateStatus{*latest, installed && *installed == *latest};
}

namespace whole_archive {

std::filesystem::path archive_path() {
  return platform::temp_dir() / kArchiveFileName;
}

std::expected<std::shared_ptr<void>, std::string> lock_updates(
    const std::filesystem::path& install_dir) {
  auto lock = UpdateLock::acquire(install_dir.parent_path() / kUpdateLockFileName);
  if (!lock) return std::unexpected(lock.error());
  return std::make_shared<UpdateLock>(std::move(*lock));
}

std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version) {
  // Until the new build is recorded, what the old manifest says no longer holds.
  (void)install::forget_install_manifest(install_dir);
  if (auto extracted = install::extract_zip(archive, install_dir); !extracted)
    return std::unexpected(extracted.error());
  // Only speeds up later checks, so it never fails the install: without it the install is
  // unknown and gets checked byte by byte.
  (void)install::record_install_manifest(archive, install_dir, version);
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  return install::write_installed_version(install_dir, version);
}

std::expected<void, std::string> download_and_install(const AppHandle& app,
                                                      std::string_view access_token,
                                                      const std::filesystem::path& install_dir,
                                                      const std::string& version,
                                                      std::string_view base_url) {
  const std::filesystem::path archive = archive_path();
  if (auto downloaded = api_client::download_build_to_file(app, access_token, archive, base_url);
      !downloaded)
    return std::unexpected(downloaded.error());
  return install(archive, install_dir, version);
}

}  // namespace whole_archive

std::expected<void, std::string> download_and_install(const AppHandle& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto lock = whole_archive::lock_updates(*dir);
  if (!lock) return std::unexpected(lock.error());

  auto version = api_client::latest_version(access_token, base_url);
  if (!version) return std::unexpected(version.error());
  return whole_archive::download_and_install(app, access_token, *dir, *version, base_url);
}

}  // namespace cairnlight
