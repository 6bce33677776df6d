#include "update/whole_archive.hpp"

#include <utility>

#include "cairnlight/brand.hpp"
#include "install/commit.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "platform/lock.hpp"
#include "platform/paths.hpp"

namespace cairnlight {

namespace {

// "quillrun-update.zip", or a studio's own (CAIRNLIGHT_ARCHIVE_NAME).
constexpr std::string_view kArchiveFileName = brand::kArchiveFileName;
constexpr std::string_view kUpdateLockFileName = "update.lock";

}  // namespace

std::expected<UpdateStatus, std::string> check_update(const FrontEnd& app,
                                                      std::string_view access_token) {
  auto latest = api_client::latest_version(access_token);
  if (!latest) return std::unexpected(latest.error());
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // A commit left unfinished only delays the answer: the record still names the old build.
  (void)whole_archive::settle_install(*dir);
  auto installed = install::read_installed_version(*dir);
  return UpdateStatus{*latest, installed && *installed == *latest};
}

namespace whole_archive {

std::expected<std::filesystem::path, std::string> archive_path() {
  auto temp_dir = platform::temp_dir();
  if (!temp_dir) return std::unexpected(temp_dir.error());
  return *temp_dir / kArchiveFileName;
}

std::expected<std::shared_ptr<void>, std::string> lock_updates(
    const std::filesystem::path& install_dir) {
  // Two runs would write the same archive and the same install directory.
  auto lock = platform::FileLock::try_acquire(install_dir.parent_path() / kUpdateLockFileName);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected("an update is already in progress");
  return std::make_shared<platform::FileLock>(std::move(**lock));
}

std::expected<void, std::string> recover_install(const std::filesystem::path& install_dir) {
  if (auto finished = install::finish_interrupted_commit(install_dir); !finished)
    return std::unexpected(finished.error());
  if (install::unfinished_update(install_dir)) install::remove_leftover_parts(install_dir);
  install::import_legacy_manifest(install_dir);
  return {};
}

std::expected<void, std::string> settle_install(const std::filesystem::path& install_dir) {
  auto lock = platform::FileLock::try_acquire(install_dir.parent_path() / kUpdateLockFileName);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};  // an update runs and finishes it
  return recover_install(install_dir);
}

std::expected<UpdateStart, std::string> start_update(const FrontEnd& app,
                                                     std::string_view access_token,
                                                     std::string_view base_url) {
  auto dir = install::game_install_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto lock = lock_updates(*dir);
  if (!lock) return std::unexpected(lock.error());
  if (auto recovered = recover_install(*dir); !recovered) return std::unexpected(recovered.error());
  auto version = api_client::latest_version(access_token, base_url);
  if (!version) return std::unexpected(version.error());
  return UpdateStart{std::move(*dir), std::move(*lock), std::move(*version)};
}

std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version) {
  // From here until the version is recorded the install may hold files of two builds, and says
  // so; what the old manifest says no longer holds.
  if (auto marked = install::mark_update_unfinished(install_dir, version); !marked) return marked;
  (void)install::forget_install_manifest(install_dir);
  if (auto extracted = install::extract_zip(archive, install_dir); !extracted)
    return std::unexpected(extracted.error());
  // Only speeds up later checks, so it never fails the install: without it the install is
  // unknown and gets checked byte by byte.
  (void)install::record_install_manifest(archive, install_dir, version);
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  if (auto recorded = install::write_installed_version(install_dir, version); !recorded)
    return recorded;
  return install::clear_unfinished_update(install_dir);
}

std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      const std::filesystem::path& install_dir,
                                                      const std::string& version,
                                                      std::string_view base_url) {
  auto archive = archive_path();
  if (!archive) return std::unexpected(archive.error());
  if (auto downloaded = api_client::download_build_to_file(app, access_token, *archive, base_url);
      !downloaded)
    return std::unexpected(downloaded.error());
  return install(*archive, install_dir, version);
}

}  // namespace whole_archive

std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      std::string_view base_url) {
  auto update = whole_archive::start_update(app, access_token, base_url);
  if (!update) return std::unexpected(update.error());
  return whole_archive::download_and_install(app, access_token, update->install_dir,
                                             update->version, base_url);
}

}  // namespace cairnlight
