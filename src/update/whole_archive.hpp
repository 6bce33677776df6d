// The whole-archive update, as the window installs a build: download the archive, unpack it in
// place, record the version and the install manifest. The range update shares its parts (the
// update lock, recovery of an update cut short, installing a downloaded archive).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "front_end.hpp"
#include "records.hpp"

namespace cairnlight {

// Blocking; the command table runs them on a worker.
std::expected<UpdateStatus, std::string> check_update(const FrontEnd& app,
                                                      std::string_view access_token);
// `base_url` is only ever another backend in tests.
std::expected<void, std::string> download_and_install(
    const FrontEnd& app, std::string_view access_token,
    std::string_view base_url = api_client::api_base_url());

// The parts of download_and_install that update_by_ranges shares.
namespace whole_archive {
// Where the downloaded archive is kept until it is unpacked; the folder is created.
std::expected<std::filesystem::path, std::string> archive_path();
// The lock held for a whole update, across every launcher process of the user; it is released
// when the returned value goes.
std::expected<std::shared_ptr<void>, std::string> lock_updates(
    const std::filesystem::path& install_dir);
// Completes what an update cut short left behind: a staged commit is finished, the temporary files
// of an in-place unpack removed. The caller holds the update lock.
std::expected<void, std::string> recover_install(const std::filesystem::path& install_dir);
// recover_install when no update runs now (one that runs recovers itself).
std::expected<void, std::string> settle_install(const std::filesystem::path& install_dir);
// What every update starts with: the install folder, the update lock held for as long as this
// lives, and the latest version, taken once the lock is held.
struct UpdateStart {
  std::filesystem::path install_dir;
  std::shared_ptr<void> lock;
  std::string version;
};
std::expected<UpdateStart, std::string> start_update(const FrontEnd& app,
                                                     std::string_view access_token,
                                                     std::string_view base_url);
// Unpacks the downloaded archive and records `version` and its install manifest.
std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version);
// download_and_install once the lock is held and the latest version known.
std::expected<void, std::string> download_and_install(const FrontEnd& app,
                                                      std::string_view access_token,
                                                      const std::filesystem::path& install_dir,
                                                      const std::string& version,
                                                      std::string_view base_url);
}  // namespace whole_archive

}  // namespace cairnlight
