/*
 * Turns the launcher's data directory into a game folder, keeps small JSON files there, and starts
 * the game from it. The version records written here are read back by InstallDir, which decides
 * from them what state the install is in. The session file is written for an InstallDir that is
 * already open. Failures come back as text for the caller, except an unreadable version record,
 * which simply counts as no version.
 */
#include "install/install.hpp"

#include "install/install_dir.hpp"

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace cairnlight::install {

std::expected<std::filesystem::path, std::string> game_install_dir(const FrontEnd& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::filesystem::path dir = *data_dir / kInstallDirName;
  if (auto created = platform::create_directories(dir); !created)
    return std::unexpected(created.error());
  return dir;
}

// A missing file, one over the size limit, broken JSON and a version that is not a string all give
// nothing. A caller that must tell a damaged record from an absent one has to look at the file
// itself, as InstallDir::read_records does for the unfinished mark.
std::optional<std::string> read_version_record(const std::filesystem::path& file) {
  auto text = platform::read_own_file(file, kMaxVersionFileSize);
  if (!text) return std::nullopt;
  auto document = parse_json_document(*text);
  if (!document || !document->value.is_object()) return std::nullopt;
  auto version = document->value.find("version");
  if (version == document->value.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::expected<void, std::string> write_version_record(const std::filesystem::path& file,
                                                      const std::string& version) {
  Json record = Json::object();
  record["version"] = version;
  auto bytes = dump_compact(record);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::write_file(file, *bytes);
}

std::expected<void, std::string> write_game_session(const InstallDir& dir,
                                                    const AuthTokens& tokens) {
  Json session = Json::object();
  session["access"] = tokens.access;
  session["refresh"] = tokens.refresh;
  auto bytes = dump_compact(session);
  if (!bytes) return std::unexpected(bytes.error());
  // The file holds both tokens in plain JSON, so the access mode is what keeps other users of the
  // machine from reading them.
  return platform::write_file(dir.game() / kGameSessionFileName, *bytes,
                              platform::FileAccess::kOwnerOnly);
}

std::expected<void, std::string> remove_game_session(const InstallDir& dir) {
  return platform::remove_file(dir.game() / kGameSessionFileName);
}

std::expected<void, std::string> launch_game(const InstallDir& dir) {
  const std::filesystem::path executable = dir.game() / kGameExecutableName;
  if (!platform::exists(executable))
    return std::unexpected("game executable not found at " + executable.string());
  if (auto made = platform::make_executable(executable); !made) return made;
  // Through an intermediate process, so the game outlives the launcher and leaves no zombie.
  return platform::spawn_detached(executable, dir.game());
}

}  // namespace cairnlight::install
