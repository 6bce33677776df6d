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

std::optional<AuthTokens> refresh_refused_session(const FrontEnd& app, const AuthTokens& tokens,
                                                  std::string_view refusal) {
  // The error-body rule's message for 401, "server returned 401 Unauthorized: ...".
  if (!refusal.starts_with("server returned 401 ")) return std::nullopt;
  auto renewed = api_client::refresh(tokens.refresh);
  if (!renewed) return std::nullopt;
  // The old refresh token is spent now: a session not kept cannot be refreshed again, but this
  // command can still go on with the new pair.
  (void)session::save_launcher_session(app, *renewed);
  return std::move(*renewed);
}

}  // namespace cairnlight::player
