#include "cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/progress.hpp"
#include "cli/terminal_app_handle.hpp"
#include "install.hpp"
#include "install_commit.hpp"
#include "install_manifest.hpp"
#include "lib.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_escape.hpp"
#include "range_update.hpp"
#include "session.hpp"

namespace cairnlight::cli {

namespace {

using Args = std::span<const std::string_view>;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

constexpr std::string_view kNotSignedIn = "not signed in: run `cairnlight login NAME` first";

// say() and print() write one line each. Messages carry text from outside (a server's error body,
// version and file names, the user name), so control characters in them are escaped: a server
// must not be able to retitle or clear the terminal or forge a line.
void say(std::string_view text) {
  // What was printed before stays before, also when stdout is a pipe.
  std::fflush(stdout);
  std::string line = platform::escape_for_terminal(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print(std::string_view text) {
  std::string line = platform::escape_for_terminal(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int fail(std::string_view message) {
  say(message);
  return kFailed;
}

// Events go nowhere: for the commands that show no progress.
class QuietAppHandle final : public AppHandle {
 public:
  void emit(std::string_view, const Json&) const override {}
};

// Turns "download-progress" events into the progress display on standard error.
class ProgressAppHandle final : public AppHandle {
 public:
  ProgressAppHandle()
      : display_(
            ::isatty(STDERR_FILENO) != 0, terminal_columns(),
            [](std::string_view text) {
              std::fwrite(text.data(), 1, text.size(), stderr);
              std::fflush(stderr);
            },
            ProgressDisplay::Clock::now()) {}

  void emit(std::string_view event, const Json& payload) const override {
    if (event != "download-progress" || !payload.is_object()) return;
    auto downloaded = payload.value("downloaded", std::uint64_t(0));
    auto total = payload.value("total", std::uint64_t(0));
    std::lock_guard lock(mutex_);
    bytes_ = downloaded;
    if (unpacking_) return;
    if (resizes_.changed()) display_.resize(terminal_columns());
    display_.update(downloaded, total, ProgressDisplay::Clock::now());
    // The archive is whole: the unpacking that follows takes a while and shows no figures.
    if (total != 0 && downloaded >= total) {
      display_.finish();
      unpacking_ = true;
      say("Unpacking...");
    }
  }

  // Ends the progress output; the bytes downloaded.
  std::uint64_t finish() const {
    std::lock_guard lock(mutex_);
    display_.finish();
    return bytes_;
  }

 private:
  static std::size_t terminal_columns() {
    return platform::terminal_columns(STDERR_FILENO).value_or(80);
  }

  mutable std::mutex mutex_;
  mutable platform::TerminalResizeWatch resizes_;
  mutable ProgressDisplay display_;
  mutable std::uint64_t bytes_ = 0;
  mutable bool unpacking_ = false;
};

// The install directory as the core names it, without creating it.
std::expected<std::filesystem::path, std::string> install_dir_path(const AppHandle& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir / install::kInstallDirName;
}

struct DirectorySize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Links are counted as themselves, never followed.
DirectorySize directory_size(const std::filesystem::path& dir) {
  DirectorySize size;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator
           it(dir, std::filesystem::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    size.bytes += std::uint64_t(info.st_size);
    ++size.files;
  }
  return size;
}

std::string describe(const install::FileProblem& problem) {
  std::string line = problem.state == install::FileState::kMissing ? "missing    " : "different  ";
  line += problem.name;
  if (!problem.detail.empty()) line += " (" + problem.detail + ")";
  return line;
}

// Runs the update (or repair) and reports its end; `refetch` as for update_by_ranges.
int install_latest(std::string_view access_token, bool full,
                   std::span<const std::string> refetch = {}) {
  ProgressAppHandle progress;
  auto started = std::chrono::steady_clock::now();
  auto done = full ? download_and_install(progress, access_token)
                   : update_by_ranges(progress, access_token, refetch);
  std::uint64_t bytes = progress.finish();
  if (!done) return fail(done.error());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto dir = install_dir_path(progress);
  auto version = dir ? install::read_installed_version(*dir) : std::nullopt;
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  say("Installed " + version.value_or("the latest build") + " (" + format_size(bytes) +
      " downloaded, " + took + ").");
  return kDone;
}

// ---- The commands ----

int login_command(Args positional) {
  const std::string username(positional[0]);
  auto password =
      platform::read_password("Password for " + platform::escape_for_terminal(username) + ": ");
  if (!password) return fail(password.error());
  // An empty answer is a slip of the Enter key: the server is not asked.
  if (password->empty()) return fail("the password is empty");
  auto tokens = login(username, *password);
  if (!tokens) return fail(tokens.error());
  QuietAppHandle app;
  if (auto saved = session::save_launcher_session(app, *tokens); !saved) return fail(saved.error());
  say("Signed in as " + username + "; the session is kept until `cairnlight sign-out`.");
  return kDone;
}

int status_command(Args) {
  QuietAppHandle app;
  auto dir = install_dir_path(app);
  if (!dir) return fail(dir.error());
  (void)whole_archive::settle_install(*dir);
  auto tokens = session::load_launcher_session(app);
  auto installed = install::read_installed_version(*dir);
  print(std::string("Signed in:          ") + (tokens ? "yes" : "no"));
  print("Installed version:  " + installed.value_or("none"));
  if (auto unfinished = install::unfinished_update(*dir))
    print("Unfinished update:  " + *unfinished + " (run `cairnlight update` to finish it)");
  if (!tokens) {
    print("Latest version:     unknown (not signed in)");
  } else if (auto status = check_update(app, tokens->access); !status) {
    print("Latest version:     unknown (" + status.error() + ")");
  } else {
    print("Latest version:     " + status->version +
          (status->up_to_date ? " (up to date)" : " (update available)"));
  }
  std::error_code error;
  if (!std::filesystem::is_directory(*dir, error)) {
    print("Install directory:  " + dir->string() + " (not created)");
  } else {
    auto size = directory_size(*dir);
    print("Install directory:  " + dir->string() + " (" + format_size(size.bytes) + " in " +
          std::to_string(size.files) + (size.files == 1 ? " file)" : " files)"));
  }
  return kDone;
}

int update_command(bool full) {
  QuietAppHandle app;
  auto tokens = session::load_launcher_session(app);
  if (!tokens) return fail(kNotSignedIn);
  auto status = check_update(app, tokens->access);
  if (!status) return fail(status.error());
  auto dir = install_dir_path(app);
  if (status->up_to_date && !(dir && install::unfinished_update(*dir))) {
    say(status->version + " is installed and up to date.");
    return kDone;
  }
  say("Updating to " + status->version + "...");
  return install_latest(tokens->access, full);
}

std::string unfinished_message(const std::string& version) {
  return "the update to " + version +
         " did not finish, so the install may hold files of two builds: run `cairnlight update`";
}

// The manifest for the installed version, or the failure that verify and repair report.
std::expected<install::InstallManifest, std::string> known_install(
    const std::filesystem::path& dir) {
  if (auto manifest = install::current_install_manifest(dir)) return *manifest;
  if (!install::read_installed_version(dir)) return std::unexpected("nothing is installed");
  return std::unexpected(
      "the install is unknown: there is no install manifest for the installed version");
}

int verify_command(bool full) {
  QuietAppHandle app;
  auto dir = install_dir_path(app);
  if (!dir) return fail(dir.error());
  (void)whole_archive::settle_install(*dir);
  if (auto unfinished = install::unfinished_update(*dir))
    return fail(unfinished_message(*unfinished));
  auto manifest = known_install(*dir);
  if (!manifest) return fail(manifest.error());
  auto problems = install::verify_install(
      *dir, *manifest, full ? install::VerifyMode::kFull : install::VerifyMode::kQuick);
  for (const auto& problem : problems) print(describe(problem));
  const std::string count = std::to_string(manifest->entries.size());
  if (!problems.empty())
    return fail(std::to_string(problems.size()) + " of " + count + " files of " +
                manifest->version + " are missing or different.");
  say("All " + count + " files of " + manifest->version + " are intact.");
  return kDone;
}

int repair_command(Args) {
  QuietAppHandle app;
  auto dir = install_dir_path(app);
  if (!dir) return fail(dir.error());
  (void)whole_archive::settle_install(*dir);
  std::vector<std::string> refetch;
  auto manifest = install::current_install_manifest(*dir);
  if (manifest) {
    auto problems = install::verify_install(*dir, *manifest, install::VerifyMode::kFull);
    for (const auto& problem : problems) {
      print(describe(problem));
      refetch.push_back(problem.name);
    }
    if (problems.empty()) {
      say("Nothing to repair: all " + std::to_string(manifest->entries.size()) + " files of " +
          manifest->version + " are intact.");
      return kDone;
    }
  } else {
    say("The install is unknown; every file is checked against the latest build.");
  }
  auto tokens = session::load_launcher_session(app);
  if (!tokens) return fail(kNotSignedIn);
  auto status = check_update(app, tokens->access);
  if (!status) return fail(status.error());
  if (!status->up_to_date) {
    say(status->version + " is out: updating to it instead.");
    refetch.clear();
  }
  if (int done = install_latest(tokens->access, false, refetch); done != kDone) return done;
  auto repaired = install::current_install_manifest(*dir);
  if (!repaired) return fail("the install is still unknown after the repair");
  auto left = install::verify_install(*dir, *repaired, install::VerifyMode::kQuick);
  for (const auto& problem : left) print(describe(problem));
  if (!left.empty())
    return fail(std::to_string(left.size()) + " files are still missing or different.");
  return kDone;
}

int play_command(Args) {
  auto app = std::make_shared<QuietAppHandle>();
  auto tokens = session::load_launcher_session(*app);
  if (!tokens) return fail(kNotSignedIn);
  auto dir = install_dir_path(*app);
  if (!dir) return fail(dir.error());
  if (auto settled = whole_archive::settle_install(*dir); !settled) return fail(settled.error());
  if (auto unfinished = install::unfinished_update(*dir))
    return fail(unfinished_message(*unfinished));
  // The window's own launch command, so the game is prepared and started the same way.
  platform::TaskPool pool(1);
  CommandHandler handler(pool);
  JsonDocument args;
  args.value = Json::object();
  args.value["tokens"] = to_json(*tokens);
  CommandResult result;
  handler.handle(app, "launch_game", args, [&result](CommandResult answer) { result = answer; });
  if (!result) return fail(result.error());
  say("The game is started.");
  return kDone;
}

int sign_out_command(Args) {
  QuietAppHandle app;
  if (auto cleared = session::clear_launcher_session(app); !cleared) return fail(cleared.error());
  say("Signed out.");
  return kDone;
}

// Answers and messages are UTF-8 by construction; replace anything else rather than fail.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> read_all_stdin() {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, std::size_t(got));
  }
}

// Prints the answer as one line of compact JSON on stdout (exit 0), or the rejection message as
// a JSON string (exit 1). Each event is one line on stderr.
int invoke_command(Args positional, std::string_view usage) {
  const std::string_view command = positional[0];
  std::string text = "{}";
  if (positional.size() == 2) {
    if (positional[1] == "-") {
      auto input = read_all_stdin();
      if (!input) return fail("cannot read the arguments from standard input");
      text = std::move(*input);
    } else {
      text = std::string(positional[1]);
    }
  }
  auto args = parse_json_document(text);
  if (!args || !args->value.is_object()) {
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kBadUsage;
  }

  platform::TaskPool pool(1);
  CommandHandler handler(pool);
  std::promise<CommandResult> answer;
  bool mine =
      handler.handle(std::make_shared<TerminalAppHandle>(), command, *args,
                     [&answer](CommandResult result) { answer.set_value(std::move(result)); });
  CommandResult result =
      mine ? answer.get_future().get() : CommandResult(std::unexpected(command_not_found(command)));

  std::fflush(stderr);
  std::string line = (result ? compact(*result) : compact(Json(result.error()))) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return result ? kDone : kFailed;
}

// ---- Command line ----

struct Command {
  std::string_view name;
  std::string_view usage;  // the command's help: synopsis line, then what it does
  std::size_t min_positional;
  std::size_t max_positional;
  bool takes_full;  // accepts --full
  int (*run)(Args positional, bool full, std::string_view usage);
};

constexpr Command kCommands[] = {
    {"login",
     "usage: cairnlight login NAME\n"
     "  Signs in as NAME (user name or e-mail address) and keeps the session, as the window does\n"
     "  with \"Remember me\". The password is asked without echo on a terminal, otherwise read\n"
     "  as one line of standard input; it is never taken from the command line.\n",
     1, 1, false, [](Args p, bool, std::string_view) { return login_command(p); }},
    {"status",
     "usage: cairnlight status\n"
     "  Shows whether a session is kept, the installed version, the latest version when the\n"
     "  backend answers, and the install directory with its size.\n",
     0, 0, false, [](Args p, bool, std::string_view) { return status_command(p); }},
    {"update",
     "usage: cairnlight update [--full]\n"
     "  Checks for a newer build and, when the installed one is not current, downloads and\n"
     "  installs it with a progress display. --full downloads the whole archive.\n",
     0, 0, true, [](Args, bool full, std::string_view) { return update_command(full); }},
    {"verify",
     "usage: cairnlight verify [--full]\n"
     "  Compares the install directory with the files the installed version put there and lists\n"
     "  those missing or different (exit status 1 when there are any). Quick by default: sizes\n"
     "  and file identity; --full reads every byte and checks its CRC-32.\n",
     0, 0, true, [](Args, bool full, std::string_view) { return verify_command(full); }},
    {"repair",
     "usage: cairnlight repair\n"
     "  Verifies every byte of the install, then fetches again what is missing or different\n"
     "  (updating instead when a newer build is out).\n",
     0, 0, false, [](Args p, bool, std::string_view) { return repair_command(p); }},
    {"play",
     "usage: cairnlight play\n"
     "  Starts the installed game with the kept session. Needs no backend.\n",
     0, 0, false, [](Args p, bool, std::string_view) { return play_command(p); }},
    {"sign-out",
     "usage: cairnlight sign-out\n"
     "  Forgets the kept session.\n",
     0, 0, false, [](Args p, bool, std::string_view) { return sign_out_command(p); }},
    {"invoke",
     "usage: cairnlight invoke COMMAND [ARGS_JSON | -]\n"
     "  Runs one launcher command. ARGS_JSON is a JSON object (default {}); - reads it from\n"
     "  standard input, so that secrets stay off the command line.\n"
     "  Commands: login, load_saved_session, save_saved_session, sign_out, check_update,\n"
     "            download_and_install, launch_game\n",
     1, 2, false, [](Args p, bool, std::string_view usage) { return invoke_command(p, usage); }},
};

constexpr std::string_view kUsage =
    "usage: cairnlight COMMAND [ARGS]\n"
    "  login NAME          sign in and keep the session\n"
    "  status              session, versions and install directory\n"
    "  update [--full]     install the latest build\n"
    "  verify [--full]     check the installed files\n"
    "  repair              fetch again what verify finds missing or different\n"
    "  play                start the game\n"
    "  sign-out            forget the session\n"
    "  invoke COMMAND [ARGS_JSON | -]   run one launcher command, answer as JSON\n"
    "Run `cairnlight COMMAND --help` for a command's details; `cairnlight --version` prints\n"
    "the version.\n";

int bad_usage(std::string_view problem, std::string_view usage) {
  if (!problem.empty()) say("cairnlight: " + std::string(problem));
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kBadUsage;
}

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

int run_command(const Command& command, std::span<const std::string_view> args) {
  std::vector<std::string_view> positional;
  bool full = false;
  bool options_end = false;
  for (std::string_view arg : args) {
    if (!options_end && is_help(arg)) {
      std::fwrite(command.usage.data(), 1, command.usage.size(), stdout);
      return kDone;
    }
    // invoke passes its JSON (and "-") through untouched.
    if (options_end || !arg.starts_with("-") || arg == "-" || command.name == "invoke") {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--full" && command.takes_full) {
      full = true;
    } else {
      return bad_usage("unknown option " + std::string(arg), command.usage);
    }
  }
  if (positional.size() < command.min_positional || positional.size() > command.max_positional)
    return bad_usage(
        positional.size() < command.min_positional ? "missing argument" : "too many arguments",
        command.usage);
  return command.run(positional, full, command.usage);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) return bad_usage("", kUsage);
  if (is_help(args[0]) || args[0] == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return kDone;
  }
  for (const Command& command : kCommands)
    if (command.name == args[0]) return run_command(command, std::span(args).subspan(1));
  return bad_usage("unknown command " + std::string(args[0]), kUsage);
}

}  // namespace cairnlight::cli
