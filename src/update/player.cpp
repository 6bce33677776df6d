#include "update/player.hpp"

#include "api_client.hpp"
#include "install/commit.hpp"
#include "install/install.hpp"
#include "platform/fs.hpp"
#include "session.hpp"
#include "update/range_update.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight::player {

std::expected<void, std::string> sign_in(const FrontEnd& app, std::string_view username,
                                         std::string_view password) {
  auto tokens = api_client::login(username, password);
  if (!tokens) return std::unexpected(tokens.error());
  return session::save_launcher_session(app, *tokens);
}

std::expected<void, std::string> sign_out(const FrontEnd& app) {
  return session::clear_launcher_session(app);
}

std::optional<AuthTokens> saved_session(const FrontEnd& app) {
  return session::load_launcher_session(app);
}

std::expected<std::filesystem::path, std::string> install_dir(const FrontEnd& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir / install::kInstallDirName;
}

std::expected<Install, std::string> open_install(const FrontEnd& app, Settle settle) {
  auto dir = install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto settled = whole_archive::settle_install(*dir);
  if (!settled && settle == Settle::kRequired) return std::unexpected(settled.error());
  auto unfinished = install::unfinished_update(*dir);
  return Install{std::move(*dir), std::move(unfinished)};
}

std::expected<Status, std::string> status(const FrontEnd& app) {
  auto opened = open_install(app, Settle::kBestEffort);
  if (!opened) return std::unexpected(opened.error());
  Status status;
  status.install = std::move(*opened);
  const std::filesystem::path& dir = status.install.dir;
  auto tokens = session::load_launcher_session(app);
  status.signed_in = tokens.has_value();
  status.installed = install::read_installed_version(dir);
  if (tokens) status.latest = check_update(app, tokens->access);
  if (platform::is_directory(dir)) {
    auto size = platform::tree_size(dir);
    status.size = DirectorySize{size.bytes, size.files};
  }
  return status;
}

std::expected<UpdateNeed, std::string> check_for_update(const FrontEnd& app,
                                                        std::string_view access_token) {
  auto latest = check_update(app, access_token);
  if (!latest) return std::unexpected(latest.error());
  auto dir = install_dir(app);
  const bool unfinished = dir && install::unfinished_update(*dir);
  return UpdateNeed{latest->version, latest->up_to_date, !latest->up_to_date || unfinished};
}

std::expected<std::optional<std::string>, std::string> install_latest(
    const FrontEnd& app, std::string_view access_token, bool full,
    std::span<const std::string> refetch) {
  auto done =
      full ? download_and_install(app, access_token) : update_by_ranges(app, access_token, refetch);
  if (!done) return std::unexpected(done.error());
  auto dir = install_dir(app);
  return dir ? install::read_installed_version(*dir) : std::nullopt;
}

namespace {

// The manifest's files checked as they are read; nothing when the install is unknown.
std::optional<VerifyReport> check(const std::filesystem::path& install_dir,
                                  install::VerifyMode mode) {
  auto state = install::InstallState::open_current(install_dir);
  if (!state) return std::nullopt;
  auto result = install::verify_install(install_dir, *state, mode);
  if (!result) return std::nullopt;
  return VerifyReport{state->version(), result->files, std::move(result->problems)};
}

}  // namespace

std::expected<VerifyReport, std::string> verify(const std::filesystem::path& install_dir,
                                                bool full) {
  auto report = check(install_dir, full ? install::VerifyMode::kFull : install::VerifyMode::kQuick);
  if (!report) {
    if (!install::read_installed_version(install_dir))
      return std::unexpected("nothing is installed");
    return std::unexpected(
        "the install is unknown: there is no install manifest for the installed version");
  }
  return std::move(*report);
}

std::optional<VerifyReport> check_for_repair(const std::filesystem::path& install_dir) {
  return check(install_dir, install::VerifyMode::kFull);
}

std::expected<std::vector<install::FileProblem>, std::string> check_after_repair(
    const std::filesystem::path& install_dir) {
  auto report = check(install_dir, install::VerifyMode::kQuick);
  if (!report) return std::unexpected("the install is still unknown after the repair");
  return std::move(report->problems);
}

std::expected<void, std::string> launch_game(const FrontEnd& app, const AuthTokens& tokens) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto settled = whole_archive::settle_install(*dir); !settled)
    return std::unexpected(settled.error());
  if (auto written = install::write_game_session(*dir, tokens); !written)
    return std::unexpected(written.error());
  return install::launch_game(*dir);
}

}  // namespace cairnlight::player
