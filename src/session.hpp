// The remembered token pair: launcher_session.json in the application-local data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "front_end.hpp"
#include "records.hpp"

namespace cairnlight::session {

// Creates the data directory as a side effect.
std::expected<std::filesystem::path, std::string> launcher_session_path(const FrontEnd& app);

// Never fails: a missing, unreadable or damaged file means no saved session.
std::optional<AuthTokens> load_launcher_session(const FrontEnd& app);

std::expected<void, std::string> save_launcher_session(const FrontEnd& app,
                                                       const AuthTokens& tokens);

// A missing file is success.
std::expected<void, std::string> clear_launcher_session(const FrontEnd& app);

}  // namespace cairnlight::session
