// Reading a password from the terminal or standard input: never from the command line, where
// every user could see it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cairnlight::platform {

// On a terminal: `prompt` on standard error and one line read with echo off, then the line break
// the echo left out on standard error (so that what follows starts on a new line); the terminal's
// settings restored afterwards, also when a signal ends or stops the process meanwhile. Input
// typed ahead is kept, before the prompt and after the line.
// Otherwise: one line of standard input (its line break, and a carriage return before it,
// removed). Fails when no line comes.
std::expected<std::string, std::string> read_password(std::string_view prompt);

}  // namespace cairnlight::platform
