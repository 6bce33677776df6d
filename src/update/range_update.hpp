// Updates that fetch only what changed: the terminal front end's `update` and `repair` go
// through here, and the window's download_and_install when the backend offers the build's index.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "front_end.hpp"
#include "install/install_dir.hpp"

namespace cairnlight {

// Brings the install directory to the latest build, as download_and_install does, emitting the
// same "download-progress" events, and records the installed version and the install manifest
// only once every needed file is in place.
//
// `refetch` names files (contained paths, as in the install manifest) that a full verify found
// missing or different: they are rewritten whatever the manifest says about them, so repair
// also works when the installed version is the latest one.
//
// The archive's directory and the entries that are not already in place are read with range
// requests and unpacked as they arrive; a server that does not serve ranges, or a build that
// changes under the update twice, gets the whole-archive path. `base_url` is only ever another
// backend in tests.
std::expected<void, std::string> update_by_ranges(
    const FrontEnd& app, std::string_view access_token, std::span<const std::string> refetch = {},
    std::string_view base_url = api_client::api_base_url());
// update_by_ranges of an install the caller opened for an update and holds the update lock of,
// once the caller's own latest-version exchange answered `latest`; `partial`: what its fallback to
// the whole archive does with a download cut short.
std::expected<void, std::string> update_by_ranges_to(
    const FrontEnd& app, install::InstallDir& dir, std::string_view access_token,
    api_client::LatestBuild latest, std::span<const std::string> refetch = {},
    std::string_view base_url = api_client::api_base_url(),
    api_client::Partial partial = api_client::Partial::kDiscard);
// update_by_ranges of an install the caller opened for an update.
std::expected<void, std::string> update_by_ranges(
    const FrontEnd& app, install::InstallDir& dir, std::string_view access_token,
    std::span<const std::string> refetch = {},
    std::string_view base_url = api_client::api_base_url());

}  // namespace cairnlight
