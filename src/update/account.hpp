// The player's account as a front end without the web interface keeps it: sign in and out, and
// the kept session.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "front_end.hpp"
#include "records.hpp"

namespace cairnlight::player {

// Signs in and keeps the session, as the window does with "Remember me".
std::expected<void, std::string> sign_in(const FrontEnd& app, std::string_view username,
                                         std::string_view password);
// Forgets the kept session and removes the game's session file, so that no working token stays
// on disk; none is success.
std::expected<void, std::string> sign_out(const FrontEnd& app);
// The kept session, if any.
std::optional<AuthTokens> saved_session(const FrontEnd& app);

// After the backend refused the kept session's access token with `refusal` (a 401): the session
// refreshed and kept, once. Nothing when the refusal was another one or the refresh was refused
// too (the refusal then stands). Only the terminal front end refreshes; the window never does.
std::optional<AuthTokens> refresh_refused_session(const FrontEnd& app, const AuthTokens& tokens,
                                                  std::string_view refusal);

}  // namespace cairnlight::player
