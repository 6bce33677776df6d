#include "update/update_check.hpp"

#include "api_client.hpp"
#include "platform/fs.hpp"

namespace cairnlight {

namespace {

std::expected<UpdateStatus, std::string> status_of(const install::InstallDir& dir,
                                                   const std::string& latest) {
  const auto& installed = dir.version();
  return UpdateStatus{latest, installed && *installed == latest};
}

}  // namespace

std::expected<UpdateStatus, std::string> check_update(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  auto latest = api_client::latest_version(access_token, base_url);
  if (!latest) return std::unexpected(latest.error());
  // A commit left unfinished only delays the answer: the record still names the old build.
  auto dir = install::InstallDir::open(app, install::InstallDir::Access::kRead, true);
  if (!dir) return std::unexpected(dir.error());
  auto status = status_of(*dir, *latest);
  // The window's check: a build an update did not finish, or one whose staged files are not all
  // in place, is not up to date whatever the record says, so the window updates again and
  // repairs it. (The terminal tells these apart itself.)
  if (status && (dir->unfinished() || dir->commit_pending())) status->up_to_date = false;
  return status;
}

std::expected<UpdateStatus, std::string> check_update(const FrontEnd&, install::InstallDir& dir,
                                                      std::string_view access_token) {
  auto latest = api_client::latest_version(access_token);
  if (!latest) return std::unexpected(latest.error());
  if (auto made = platform::create_directories(dir.game()); !made)
    return std::unexpected(made.error());
  return status_of(dir, *latest);
}

}  // namespace cairnlight
