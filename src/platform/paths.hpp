// Where the launcher keeps things on this platform. Every platform-specific value lives here,
// so another platform changes this file and paths.cpp only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cairnlight/brand.hpp"

namespace cairnlight::platform {

// Never changes between releases: the data directory is named after it. A studio's build sets
// it (CAIRNLIGHT_APP_ID); ours is "com.cairnlight.launcher".
inline constexpr std::string_view kAppIdentifier = brand::kAppIdentifier;

// Sent as the `platform` query parameter of the build download.
inline constexpr std::string_view kPlatformName = "linux";

// $XDG_DATA_HOME (when set and absolute) or $HOME/.local/share (home from the password
// database when HOME is unset), joined with the identifier; "unknown path" when neither exists.
std::expected<std::filesystem::path, std::string> app_local_data_dir();

// Where the download goes: $TMPDIR when set and non-empty, used as it is. Otherwise a per-user
// folder, so that no other user can block it by taking a name first: $XDG_CACHE_HOME (when set
// and absolute) or $HOME/.cache (home as above), joined with the identifier, created 0700 with
// its missing parents. "unknown path" when there is no home; the system error text when it
// cannot be created.
std::expected<std::filesystem::path, std::string> temp_dir();

}  // namespace cairnlight::platform
