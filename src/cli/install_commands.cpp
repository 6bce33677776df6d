// status, update, verify, repair and play: the install as the player sees it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_groups.hpp"
#include "cli/front_ends.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "update/player.hpp"

namespace cairnlight::cli {

namespace {

constexpr std::string_view kNotSignedIn = "not signed in: run `cairnlight login NAME` first";

std::string describe(const install::FileProblem& problem) {
  // Both labels are padded to 11 characters so the file names line up in one column. Every state
  // other than kMissing is shown as different.
  std::string line = problem.state == install::FileState::kMissing ? "missing    " : "different  ";
  line += problem.name;
  if (!problem.detail.empty()) line += " (" + problem.detail + ")";
  return line;
}

// A kept session outlives its access token: after a refusal (`first`), the session refreshed
// once and the check asked again; the first refusal stands when that cannot be done.
std::expected<player::UpdateNeed, std::string> check_again_refreshed(const FrontEnd& app,
                                                                     install::InstallDir& dir,
                                                                     AuthTokens& tokens,
                                                                     const std::string& first) {
  auto renewed = player::refresh_refused_session(app, tokens, first);
  if (!renewed) return std::unexpected(first);
  // Writes through the caller's reference: update and repair pass tokens->access on to
  // install_latest afterwards, which must be the renewed token and not the refused one.
  tokens = std::move(*renewed);
  return player::check_for_update(app, dir, tokens.access);
}

// Runs the update (or repair) and reports its end; `refetch` as for player::install_latest.
int install_latest(install::InstallDir& dir, std::string_view access_token, bool full,
                   std::span<const std::string> refetch = {}) {
  // A fresh front end for each run, since its byte count and unpacking state are never reset.
  ProgressFrontEnd progress;
  auto started = std::chrono::steady_clock::now();
  auto version = player::install_latest(progress, dir, access_token, full, refetch);
  // Comes before the error check so that a failed download also ends its progress line; otherwise
  // the message would be appended to the half-drawn bar.
  std::uint64_t bytes = progress.finish();
  if (!version) return fail(version.error());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  // The result has two layers: the expected was checked above, and the optional inside it may
  // still hold no version name, hence the fallback text.
  say("Installed " + version->value_or("the latest build") + " (" + format_size(bytes) +
      " downloaded, " + took + ").");
  return kDone;
}

}  // namespace

int status_command(Args) {
  QuietFrontEnd app;
  auto status = player::status(app);
  if (!status) return fail(status.error());
  switch (status->session) {
    case player::Session::kNone:
      print("Signed in:          no");
      break;
    case player::Session::kAccepted:
      print("Signed in:          yes");
      break;
    case player::Session::kRefused:
      print(
          "Signed in:          no (the backend refused the kept session: run `cairnlight login "
          "NAME`)");
      break;
    case player::Session::kUnchecked:
      print("Signed in:          unknown (a session is kept; the backend could not check it)");
      break;
  }
  print("Installed version:  " + status->installed.value_or("none"));
  if (status->unfinished)
    print("Unfinished update:  " + *status->unfinished + " (run `cairnlight update` to finish it)");
  // Three outcomes are nested here: an empty optional means no check was made for lack of a
  // session, an error inside it means the check failed, and a value carries the version. The outer
  // layer must be tested before it is dereferenced.
  if (!status->latest) {
    print("Latest version:     unknown (not signed in)");
  } else if (const auto& latest = *status->latest; !latest) {
    print("Latest version:     unknown (" + latest.error() + ")");
  } else {
    print("Latest version:     " + latest->version +
          (latest->up_to_date ? " (up to date)" : " (update available)"));
  }
  if (status->signer) print("Signed by:          " + *status->signer);
  const std::string dir = status->dir.string();
  if (!status->size) {
    print("Install directory:  " + dir + " (not created)");
  } else {
    const auto& size = *status->size;
    print("Install directory:  " + dir + " (" + format_size(size.bytes) + " in " +
          std::to_string(size.files) + (size.files == 1 ? " file)" : " files)"));
  }
  return kDone;
}

// Asks for the session before opening the install, so a user who is not signed in gets that
// message first. `full` is only handed on to the installation: when the check finds nothing
// needed, the command ends with kDone whatever its value.
int update_command(bool full) {
  QuietFrontEnd app;
  auto tokens = player::saved_session(app);
  if (!tokens) return fail(kNotSignedIn);
  auto install = player::open_install(app, player::Settle::kBestEffort);
  if (!install) return fail(install.error());
  auto need = player::check_for_update(app, *install, tokens->access);
  // The second answer replaces the first, so the test below covers both a failed refresh and a
  // repeated check that failed.
  if (!need) need = check_again_refreshed(app, *install, *tokens, need.error());
  if (!need) return fail(need.error());
  if (!need->needed) {
    say(need->version + " is installed and up to date.");
    return kDone;
  }
  say("Updating to " + need->version + "...");
  return install_latest(*install, tokens->access, full);
}

// Needs no session: the files are checked through the opened install alone. Problem lines go to
// standard output and the closing sentence to standard error, so a pipe receives just the list.
// With 2 problems among 50 files the sentence starts "2 of 50 files" and the exit status is
// kFailed.
int verify_command(bool full) {
  QuietFrontEnd app;
  auto install = player::open_install(app, player::Settle::kBestEffort);
  if (!install) return fail(install.error());
  if (install->unfinished()) return fail(player::unfinished_message(*install->unfinished()));
  auto report = player::verify(*install, full);
  if (!report) return fail(report.error());
  for (const auto& problem : report->problems) print(describe(problem));
  const std::string count = std::to_string(report->files);
  if (!report->problems.empty())
    return fail(std::to_string(report->problems.size()) + " of " + count + " files of " +
                report->version + " are missing or different.");
  say("All " + count + " files of " + report->version + " are intact.");
  return kDone;
}

// Works in three steps: find the damaged files, install with their names as the refetch list, then
// check again. An intact install returns before the session is looked up, so that case works
// without signing in.
int repair_command(Args) {
  QuietFrontEnd app;
  auto install = player::open_install(app, player::Settle::kBestEffort);
  if (!install) return fail(install.error());
  // Stays empty when there is no report to go by; the installation then runs without any named
  // files.
  std::vector<std::string> refetch;
  if (auto report = player::check_for_repair(*install)) {
    for (const auto& problem : report->problems) {
      print(describe(problem));
      refetch.push_back(problem.name);
    }
    if (report->problems.empty()) {
      say("Nothing to repair: all " + std::to_string(report->files) + " files of " +
          report->version + " are intact.");
      return kDone;
    }
  } else if (install->state() == install::InstallState::kEmpty) {
    say("Nothing is installed yet: repair installs the latest build.");
  } else {
    say("The install is unknown; every file is checked against the latest build.");
  }
  auto tokens = player::saved_session(app);
  if (!tokens) return fail(kNotSignedIn);
  auto need = player::check_for_update(app, *install, tokens->access);
  if (!need) need = check_again_refreshed(app, *install, *tokens, need.error());
  if (!need) return fail(need.error());
  // The names were collected against the installed version, so they are dropped when a different
  // build is about to be installed.
  if (!need->up_to_date) {
    say(need->version + " is out: updating to it instead.");
    refetch.clear();
  }
  // install_latest has already printed its own error, so the status is passed on without a second
  // message.
  if (int done = install_latest(*install, tokens->access, false, refetch); done != kDone)
    return done;
  // A successful installation is not taken as proof of repair: the files are checked once more,
  // and any problem left turns the exit status into kFailed.
  auto left = player::check_after_repair(*install);
  if (!left) return fail(left.error());
  for (const auto& problem : *left) print(describe(problem));
  if (!left->empty())
    return fail(std::to_string(left->size()) + " files are still missing or different.");
  return kDone;
}

int play_command(Args) {
  QuietFrontEnd app;
  auto tokens = player::saved_session(app);
  if (!tokens) return fail(kNotSignedIn);
  // Unlike the other commands here, which open with kBestEffort, this one asks for kRequired. An
  // install that still reports an unfinished update is turned away below, before the launch.
  auto install = player::open_install(app, player::Settle::kRequired);
  if (!install) return fail(install.error());
  if (install->unfinished()) return fail(player::unfinished_message(*install->unfinished()));
  // The window's own launch, so the game is prepared and started the same way.
  if (auto started = player::launch_game(*install, *tokens); !started) return fail(started.error());
  say("The game is started.");
  return kDone;
}

}  // namespace cairnlight::cli
