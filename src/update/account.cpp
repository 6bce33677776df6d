#include "update/account.hpp"

#include "api_client.hpp"
#include "install/install.hpp"
#include "install/install_dir.hpp"
#include "session.hpp"

namespace cairnlight::player {

std::expected<void, std::string> sign_in(const FrontEnd& app, std::string_view username,
                                         std::string_view password) {
  auto tokens = api_client::login(username, password);
  if (!tokens) return std::unexpected(tokens.error());
  return session::save_launcher_session(app, *tokens);
}

std::expected<void, std::string> sign_out(const FrontEnd& app) {
  if (auto cleared = session::clear_launcher_session(app); !cleared) return cleared;
  auto dir = install::InstallDir::open(app, install::InstallDir::Access::kInspect, false);
  if (!dir) return std::unexpected(dir.error());
  return install::remove_game_session(*dir);
}

std::optional<AuthTokens> saved_session(const FrontEnd& app) {
  return session::load_launcher_session(app);
}

}  // namespace cairnlight::player
