#include "update/launch.hpp"

#include "install/install.hpp"
#include "platform/fs.hpp"

namespace cairnlight::player {

using install::InstallDir;

std::expected<void, std::string> launch_game(InstallDir& dir, const AuthTokens& tokens) {
  // The folder made as the window's launch always made it.
  if (auto made = platform::create_directories(dir.game()); !made)
    return std::unexpected(made.error());
  if (auto written = install::write_game_session(dir, tokens); !written)
    return std::unexpected(written.error());
  return install::launch_game(dir);
}

std::expected<void, std::string> launch_game(const FrontEnd& app, const AuthTokens& tokens) {
  auto dir = InstallDir::open(app, InstallDir::Access::kReadRecovered, true);
  if (!dir) return std::unexpected(dir.error());
  return launch_game(*dir, tokens);
}

}  // namespace cairnlight::player
