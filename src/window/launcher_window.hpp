// The launcher window: GTK 3 + WebKitGTK 4.1 hosting the built-in page, the command transport
// between page and command handler, event delivery and the opener plug-in.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "window/app_config.hpp"

namespace cairnlight::window {

// GTK must be initialised. Opens the configured window and runs the main loop on the calling
// thread until the window closes; an error names why the shell could not start.
std::expected<void, std::string> run_window(const AppConfig& config, const OpenerPlugin& opener,
                                            CommandRoute commands);

}  // namespace cairnlight::window
