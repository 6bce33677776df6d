// The whole-archive update, as the window installs a build: download the archive, unpack it in
// place, record the version and the install manifest. The range update falls back to it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "front_end.hpp"
#include "install/install_dir.hpp"

namespace cairnlight {

namespace build_trust {
struct SignedBuild;
}

// The window's update (window_update.cpp): by ranges and chunks when the backend offers the
// build's index, else the whole archive. Blocking; the command table runs it on a worker. Opens
// the install for itself. `base_url` is only ever another backend in tests.
std::expected<void, std::string> download_and_install(
    const FrontEnd& app, std::string_view access_token,
    std::string_view base_url = api_client::api_base_url());

namespace whole_archive {
// Refuses a download whose declared length does not fit where the archive goes, before the
// archive file is created, with the message of every update that does not fit.
api_client::RoomCheck room_check();
// Where the downloaded archive is kept until it is unpacked; the folder is created.
std::expected<std::filesystem::path, std::string> archive_path();
// Unpacks the downloaded archive in place and records `version` and its install manifest; a
// build accepted against pinned keys (`signed_build`) also its statement and signed hashes.
std::expected<void, std::string> install(const std::filesystem::path& archive,
                                         install::InstallDir& dir, const std::string& version,
                                         const build_trust::SignedBuild* signed_build = nullptr);
// download_and_install into an install opened for an update, once the latest version is known;
// `expected`: what the latest-version answer said of its archive, which the download must be;
// `partial`: whether a download cut short is gone on from at the next run (the terminal's) or
// the archive is always fetched whole with the request a backend of the three exchanges expects.
std::expected<void, std::string> download_and_install(
    const FrontEnd& app, std::string_view access_token, install::InstallDir& dir,
    const std::string& version, std::string_view base_url,
    const std::optional<api_client::PublishedArchive>& expected = std::nullopt,
    api_client::Partial partial = api_client::Partial::kDiscard);
}  // namespace whole_archive

}  // namespace cairnlight
