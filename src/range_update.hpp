// Updates that fetch only what changed: the terminal front end's `update` and `repair` go
// through here; the window keeps the whole-archive download_and_install.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace cairnlight {

// Brings the install directory to the latest build, as download_and_install does, emitting the
// same "download-progress" events, and records the installed version and the install manifest
// only once every needed file is in place.
//
// `refetch` names files (contained paths, as in the install manifest) that a full verify found
// missing or different: they are rewritten whatever the manifest says about them, so repair
// also works when the installed version is the latest one.
//
// For now this takes the whole-archive path (download_and_install) in every case.
std::expected<void, std::string> update_by_ranges(const AppHandle& app,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch = {});

}  // namespace cairnlight
