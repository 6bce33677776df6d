#include "update/launch.hpp"

#include "install/install.hpp"
#include "platform/fs.hpp"
#include "update/build_trust.hpp"

namespace cairnlight::player {

using install::InstallDir;

std::string unfinished_message(const std::string& version) {
  return "the update to " + version +
         " did not finish, so the install may hold files of two builds: run `cairnlight update`";
}

std::expected<void, std::string> launch_game(InstallDir& dir, const AuthTokens& tokens) {
  // Refused before the session is written: nothing is started that would read it.
  if (dir.unfinished()) return std::unexpected(unfinished_message(*dir.unfinished()));
  // An update that holds the lock is moving its files into place now.
  if (dir.commit_pending())
    return std::unexpected(
        "an update is being put in place, so the install may hold files of two builds: try "
        "again once it is done");
  // Before the session is written: the tokens go to no build the pinned keys do not vouch for.
  auto keys = build_trust::pinned_keys();
  if (!keys) return std::unexpected(keys.error());
  if (keys->any())
    if (auto trusted = build_trust::check_before_launch(dir, *keys); !trusted) return trusted;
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
