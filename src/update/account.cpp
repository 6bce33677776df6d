#include "update/account.hpp"

#include "api_client.hpp"
#include "session.hpp"

namespace cairnlight::player {

std::expected<void, std::string> sign_in(const FrontEnd& app, std::string_view username,
                                         std::string_view password) {
  auto tokens = api_client::login(username, password);
  if (!tokens) return std::unexpected(tokens.error());
  return session::save_launcher_session(app, *tokens);
}

std::expected<void, std::string> sign_out(const FrontEnd& app) {
  return session::clear_launcher_session(app);
}

std::optional<AuthTokens> saved_session(const FrontEnd& app) {
  return session::load_launcher_session(app);
}

}  // namespace cairnlight::player
