// Starting the installed game.
#pragma once

#include <expected>
#include <string>

#include "front_end.hpp"
#include "install/install_dir.hpp"
#include "records.hpp"

namespace cairnlight::player {

// Why the install of an update to `version` that did not finish is not started.
std::string unfinished_message(const std::string& version);

// Starts the installed game with `tokens` as its session, the window's launch_game: a build
// half moved into place, or one an update did not finish, is never started.
std::expected<void, std::string> launch_game(const FrontEnd& app, const AuthTokens& tokens);
// launch_game of an install opened (kReadRecovered) by the caller.
std::expected<void, std::string> launch_game(install::InstallDir& dir, const AuthTokens& tokens);

}  // namespace cairnlight::player
