// The install directory, its installed-version record, unpacking a build, and starting the game.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cairnlight/brand.hpp"
#include "front_end.hpp"
#include "records.hpp"

namespace cairnlight::install {

inline constexpr std::string_view kInstallDirName = "game";
inline constexpr std::string_view kVersionFileName = "installed_version.json";
// The version record is a few dozen bytes; anything above this is not one.
inline constexpr std::size_t kMaxVersionFileSize = std::size_t(1) << 20;
inline constexpr std::string_view kGameSessionFileName = "session.json";
// "Quillrun", or a studio's own (CAIRNLIGHT_GAME_EXECUTABLE).
inline constexpr std::string_view kGameExecutableName = brand::kGameExecutable;

// The data directory joined with "game", created with every missing parent.
std::expected<std::filesystem::path, std::string> game_install_dir(const FrontEnd& app);

// A record of one version, `{"version":"V"}` in the compact written form, as the installed-version
// record and the unfinished-update mark keep it: read (nothing when unusable) and replaced whole.
std::optional<std::string> read_version_record(const std::filesystem::path& file);
std::expected<void, std::string> write_version_record(const std::filesystem::path& file,
                                                      const std::string& version);

// Unpacks every contained entry of the ZIP archive into `destination`. Blocking.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

class InstallDir;

// session.json, owner-only, replaced whole.
std::expected<void, std::string> write_game_session(const InstallDir& dir,
                                                    const AuthTokens& tokens);
// Removes session.json; none is success.
std::expected<void, std::string> remove_game_session(const InstallDir& dir);

// Makes the executable executable and starts it from the install directory without waiting. A
// symbolic link or anything but a regular file at its path is refused with a system error text.
std::expected<void, std::string> launch_game(const InstallDir& dir);

}  // namespace cairnlight::install
