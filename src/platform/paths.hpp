// Where the launcher keeps things on this platform. Every platform-specific value lives here,
// so another platform changes this file and paths.cpp only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cairnlight::platform {

// Never changes between releases: the data directory is named after it.
inline constexpr std::string_view kAppIdentifier = "com.cairnlight.launcher";

// Sent as the `platform` query parameter of the build download.
inline constexpr std::string_view kPlatformName = "linux";

// $XDG_DATA_HOME (when set and absolute) or $HOME/.local/share (home from the password
// database when HOME is unset), joined with the identifier; "unknown path" when neither exists.
std::expected<std::filesystem::path, std::string> app_local_data_dir();

// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace cairnlight::platform
