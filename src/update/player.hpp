// The player's operations on the install, as a front end without the web interface offers them:
// status, update, verify, repair (here), sign in and out (account.hpp) and play (launch.hpp).
// The terminal front end keeps the printing and the command line; everything it decides about
// the install is asked here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front_end.hpp"
#include "install/install_dir.hpp"
#include "install/verify.hpp"
#include "records.hpp"
#include "update/account.hpp"
#include "update/launch.hpp"

namespace cairnlight::player {

// The install, opened once for the command (without creating its folder), what an update cut
// short completed unless an update runs now; `unfinished()` names an update that started
// changing the install and did not finish.
// A command that finds the install state held by another program (a transaction of its own) waits
// for it, a bounded while, and has `notice` run once the wait has lasted a second; after the wait
// it fails with a message saying so.
inline constexpr std::string_view kWaitingForInstallState = install::kWaitingForStateMessage;
void tell_when_waiting_for_install_state(std::function<void()> notice);

enum class Settle {
  kBestEffort,  // a failure to complete it is left for the next update
  kRequired,    // a failure to complete it fails the call
};
std::expected<install::InstallDir, std::string> open_install(const FrontEnd& app, Settle settle);

// The build's regular files in the install and their bytes; links are counted as themselves,
// never followed.
struct DirectorySize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// What the backend made of the kept session when the status asked it for the latest version.
enum class Session {
  kNone,       // no session is kept
  kAccepted,   // the backend took it: signed in
  kRefused,    // the backend refused it (401: expired, revoked): not signed in
  kUnchecked,  // no answer, or another failure: kept, and not known to work
};

struct Status {
  std::filesystem::path dir;
  std::optional<std::string> unfinished;
  Session session = Session::kNone;
  std::optional<std::string> installed;
  // The latest version, or why the backend did not say; nothing when no session is kept.
  std::optional<std::expected<UpdateStatus, std::string>> latest;
  // The files of the installed build (the manifest's; without one, everything in the folder but
  // the launcher's own records); nothing when the install directory is not created.
  std::optional<DirectorySize> size;
  // Who signed the installed build ("key KEYID, sequence N"), when the launcher pins
  // keys or the install recorded a statement; nothing otherwise.
  std::optional<std::string> signer;
};
std::expected<Status, std::string> status(const FrontEnd& app);

// The latest version, and whether the install must change to have it (also when the installed
// version is the latest but an update to it did not finish).
struct UpdateNeed {
  std::string version;
  bool up_to_date = false;  // the installed version is the latest
  bool needed = true;
};
std::expected<UpdateNeed, std::string> check_for_update(const FrontEnd& app,
                                                        install::InstallDir& dir,
                                                        std::string_view access_token);

// Installs the latest build, the whole archive (`full`) or only what changed, emitting
// "download-progress" to `app`; `refetch` names files to fetch whatever the manifest says. The
// version installed (nothing when its record cannot be read back).
// The update lock is taken here.
std::expected<std::optional<std::string>, std::string> install_latest(
    const FrontEnd& app, install::InstallDir& dir, std::string_view access_token, bool full,
    std::span<const std::string> refetch = {});

// What a verify found.
struct VerifyReport {
  std::string version;
  std::size_t files = 0;
  std::vector<install::FileProblem> problems;
};
// Checks the install's files against its manifest: "nothing is installed", or "the install is
// unknown" when there is no manifest for the installed version.
std::expected<VerifyReport, std::string> verify(install::InstallDir& dir, bool full);
// A full verify for a repair: nothing when the install is unknown (everything is then checked
// against the latest build).
std::optional<VerifyReport> check_for_repair(install::InstallDir& dir);
// The quick check after a repair.
std::expected<std::vector<install::FileProblem>, std::string> check_after_repair(
    install::InstallDir& dir);

}  // namespace cairnlight::player
