// The command line: which command, its options and arguments, and the usage texts.
#include "cli/command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_groups.hpp"
#include "cli/output.hpp"
#include "update/player.hpp"

namespace cairnlight::cli {

namespace {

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
     "  standard input (at most 4 MiB), so that secrets stay off the command line.\n"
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
  // A wait for another program holding the install state is said, once (invoke says nothing on
  // standard error but progress).
  if (command.name != "invoke")
    player::tell_when_waiting_for_install_state([] { say(player::kWaitingForInstallState); });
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
