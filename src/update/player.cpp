#include "update/player.hpp"

#include <sys/stat.h>

#include "api_client.hpp"
#include "install/install.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "session.hpp"
#include "update/build_trust.hpp"
#include "update/range_update.hpp"
#include "update/update_check.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight::player {

using install::InstallDir;

std::expected<InstallDir, std::string> open_install(const FrontEnd& app, Settle settle) {
  return InstallDir::open(
      app,
      settle == Settle::kRequired ? InstallDir::Access::kReadRecovered : InstallDir::Access::kRead,
      false);
}

namespace {

// The error-body rule's message for a 401: the backend refused the token itself. Any other
// failure (no connection, a proxy's or an overloaded backend's answer) says nothing about it.
bool refuses_session(const std::string& message) {
  return message.starts_with("server returned 401 ");
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& file) {
  auto info = platform::stat_path(file);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  return std::uint64_t(info->st_size);
}

// The installed build's files as they lie: the manifest's entries found in the folder. Without a
// usable manifest, the folder less the launcher's own records in it; what the game itself wrote
// there is then counted too, for nothing tells it from the build.
DirectorySize build_size(InstallDir& dir) {
  if (auto manifest = dir.manifest()) {
    DirectorySize size;
    const bool whole = manifest->for_each([&](install::ManifestEntry& file) {
      if (auto bytes = regular_file_size(dir.game() / file.entry.name)) {
        size.bytes += *bytes;
        ++size.files;
      }
    });
    if (whole) return size;
  }
  auto tree = platform::tree_size(dir.game());
  DirectorySize size{tree.bytes, tree.files};
  for (const std::string_view record : {install::kVersionFileName, install::kGameSessionFileName}) {
    if (auto bytes = regular_file_size(dir.game() / record); bytes && size.files > 0) {
      size.bytes -= std::min(size.bytes, *bytes);
      --size.files;
    }
  }
  return size;
}

}  // namespace

std::expected<Status, std::string> status(const FrontEnd& app) {
  auto dir = open_install(app, Settle::kBestEffort);
  if (!dir) return std::unexpected(dir.error());
  Status status;
  status.dir = dir->game();
  status.unfinished = dir->unfinished();
  status.installed = dir->version();
  // A kept session is only a claim: the backend's answer to the update check settles it.
  if (auto tokens = session::load_launcher_session(app)) {
    status.latest = check_update(app, *dir, tokens->access);
    // An ended access token is renewed once, as update and repair do.
    if (!*status.latest) {
      if (auto renewed = refresh_refused_session(app, *tokens, status.latest->error())) {
        status.latest = check_update(app, *dir, renewed->access);
      }
    }
    if (*status.latest)
      status.session = Session::kAccepted;
    else
      status.session =
          refuses_session(status.latest->error()) ? Session::kRefused : Session::kUnchecked;
  }
  if (platform::is_directory(status.dir)) status.size = build_size(*dir);
  status.signer = build_trust::signer_of(*dir);
  return status;
}

std::expected<UpdateNeed, std::string> check_for_update(const FrontEnd& app, InstallDir& dir,
                                                        std::string_view access_token) {
  auto latest = check_update(app, dir, access_token);
  if (!latest) return std::unexpected(latest.error());
  const bool unfinished = dir.unfinished().has_value();
  return UpdateNeed{latest->version, latest->up_to_date, !latest->up_to_date || unfinished};
}

std::expected<std::optional<std::string>, std::string> install_latest(
    const FrontEnd& app, InstallDir& dir, std::string_view access_token, bool full,
    std::span<const std::string> refetch) {
  std::expected<void, std::string> done;
  if (full) {
    if (auto locked = dir.lock_for_update(); !locked) return std::unexpected(locked.error());
    auto latest = api_client::latest_build(access_token);
    if (!latest) return std::unexpected(latest.error());
    done = whole_archive::download_and_install(app, access_token, dir, latest->version,
                                               api_client::api_base_url(), latest->archive,
                                               api_client::Partial::kKeep);
  } else {
    done = update_by_ranges(app, dir, access_token, refetch);
  }
  if (!done) return std::unexpected(done.error());
  return dir.version();
}

namespace {

// The manifest's files checked as they are read; nothing when the install is unknown.
std::optional<VerifyReport> check(InstallDir& dir, install::VerifyMode mode) {
  auto manifest = dir.manifest();
  if (!manifest) return std::nullopt;
  auto result = install::verify_manifest(dir, *manifest, mode);
  if (!result) return std::nullopt;
  return VerifyReport{manifest->version(), result->files, std::move(result->problems)};
}

}  // namespace

void tell_when_waiting_for_install_state(std::function<void()> notice) {
  install::set_state_busy_wait(std::move(notice));
}

std::expected<VerifyReport, std::string> verify(InstallDir& dir, bool full) {
  auto report = check(dir, full ? install::VerifyMode::kFull : install::VerifyMode::kQuick);
  if (!report) {
    if (!dir.version()) return std::unexpected("nothing is installed");
    if (dir.database_busy()) return std::unexpected(std::string(install::kStateBusyMessage));
    return std::unexpected(
        "the install is unknown: there is no install manifest for the installed version");
  }
  return std::move(*report);
}

std::optional<VerifyReport> check_for_repair(InstallDir& dir) {
  return check(dir, install::VerifyMode::kFull);
}

std::expected<std::vector<install::FileProblem>, std::string> check_after_repair(InstallDir& dir) {
  auto report = check(dir, install::VerifyMode::kQuick);
  if (!report) return std::unexpected("the install is still unknown after the repair");
  return std::move(report->problems);
}

}  // namespace cairnlight::player
