// The terminal commands, one group a file; the command line (command_line.cpp) parses the
// arguments and calls them. Each returns the exit status.
#pragma once

#include <span>
#include <string_view>

namespace cairnlight::cli {

using Args = std::span<const std::string_view>;

// account_commands.cpp
int login_command(Args positional);
int sign_out_command(Args positional);

// install_commands.cpp
int status_command(Args positional);
int update_command(bool full);
int verify_command(bool full);
int repair_command(Args positional);
int play_command(Args positional);

// invoke_command.cpp
int invoke_command(Args positional, std::string_view usage);

}  // namespace cairnlight::cli
