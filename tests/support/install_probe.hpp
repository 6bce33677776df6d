// The install as the tests ask about it: each question opens the owner afresh on the game
// folder, as it lies (no lock, nothing recovered), so it sees what the next command would find.
// Header-only: the test executables that include it link the installer; the support library
// does not.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/install.hpp"
#include "install/install_dir.hpp"
#include "install/manifest.hpp"
#include "install/verify.hpp"

namespace cairnlight::testing {

// Hands the owner back by value. The callers below use it as a temporary, which lives until the
// end of their one expression, so nothing is remembered between two questions.
inline install::InstallDir inspect(const std::filesystem::path& game) {
  // Opening to inspect takes no lock and recovers nothing: it cannot fail.
  return std::move(*install::InstallDir::open(game, install::InstallDir::Access::kInspect));
}

inline std::optional<std::string> read_installed_version(const std::filesystem::path& game) {
  return inspect(game).version();
}
// Writes through an owner opened for inspection, so no lock is held meanwhile; the test itself
// must keep other writers off the folder.
inline std::expected<void, std::string> write_installed_version(const std::filesystem::path& game,
                                                                const std::string& version) {
  return inspect(game).record_version(version);
}
inline std::optional<std::string> unfinished_update(const std::filesystem::path& game) {
  return inspect(game).unfinished();
}
inline bool commit_pending(const std::filesystem::path& game) {
  return inspect(game).commit_pending();
}
inline std::optional<install::InstallManifest> current_install_manifest(
    const std::filesystem::path& game) {
  return inspect(game).current_manifest();
}
inline std::optional<install::InstallManifest> read_install_manifest(
    const std::filesystem::path& game) {
  return inspect(game).stored_manifest();
}
inline std::expected<void, std::string> write_install_manifest(
    const std::filesystem::path& game, const install::InstallManifest& manifest) {
  return inspect(game).write_manifest(manifest);
}
inline std::expected<void, std::string> forget_install_manifest(const std::filesystem::path& game) {
  return inspect(game).forget_manifest();
}
// Reports nothing; a test sees the effect by asking one of the readers afterwards.
inline void import_legacy_manifest(const std::filesystem::path& game) {
  inspect(game).import_legacy_manifest();
}
// Both spans only view the caller's storage, which must stay alive until the call returns.
inline std::expected<void, std::string> record_installed_files(
    const std::filesystem::path& game, const std::string& version,
    std::span<const install::ArchiveFile> files,
    std::span<const install::ManifestEntry> intact = {}) {
  return inspect(game).record_files(version, files, intact);
}
// The archive is listed first: if that fails, its error is returned before the install is opened.
// No intact entries are passed on.
inline std::expected<void, std::string> record_install_manifest(
    const std::filesystem::path& archive, const std::filesystem::path& game,
    const std::string& version) {
  auto files = install::list_archive_files(archive);
  if (!files) return std::unexpected(files.error());
  return inspect(game).record_files(version, *files);
}
// Checks against the manifest given, not one read from the folder, so a test may pass one that was
// never stored there.
inline std::vector<install::FileProblem> verify_install(const std::filesystem::path& game,
                                                        const install::InstallManifest& manifest,
                                                        install::VerifyMode mode) {
  return install::verify_files(inspect(game), manifest, mode);
}
// Null for `gone` means no list was given, which differs from an empty list; it is passed on as it
// is.
inline std::expected<void, std::string> commit_staged_build(
    const std::filesystem::path& game, const install::StagedBuild& build,
    std::span<const install::ManifestEntry> intact = {},
    const std::vector<std::string>* gone = nullptr) {
  return inspect(game).commit_staged(build, intact, gone);
}
// There are three outcomes: an error, true and false. Testing the result itself only tells whether
// there was an error; the bool has to be read out of it.
inline std::expected<bool, std::string> finish_interrupted_commit(
    const std::filesystem::path& game) {
  return inspect(game).finish_pending_commit();
}
// Worked out from the folder's path through the layout, without opening the install.
inline std::filesystem::path staging_dir(const std::filesystem::path& game) {
  return install::Layout::of_game_folder(game).staging;
}
// Despite the name, this is the path of the layout's state database.
inline std::filesystem::path manifest_path(const std::filesystem::path& game) {
  return install::Layout::of_game_folder(game).state_database;
}
// The qualified call reaches the installer's function of the same name, which takes the opened
// owner instead of a path.
inline std::expected<void, std::string> write_game_session(const std::filesystem::path& game,
                                                           const AuthTokens& tokens) {
  return install::write_game_session(inspect(game), tokens);
}
inline std::expected<void, std::string> launch_game(const std::filesystem::path& game) {
  return install::launch_game(inspect(game));
}

}  // namespace cairnlight::testing
