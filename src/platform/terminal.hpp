// Reading a password from the terminal or standard input: never from the command line, where
// every user could see it.
#pragma once

#include <csignal>
#include <cstddef>
#include <expected>
#include <optional>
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

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// The width in columns of the terminal `fd` is on; nothing when it is none or does not say.
std::optional<std::size_t> terminal_columns(int fd);

// Notes every change of the terminal's size (SIGWINCH) while it lives, for a display that fits
// its lines to the width. One at a time; the previous handler is back once it ends.
class TerminalResizeWatch {
 public:
  TerminalResizeWatch();
  ~TerminalResizeWatch();
  TerminalResizeWatch(const TerminalResizeWatch&) = delete;
  TerminalResizeWatch& operator=(const TerminalResizeWatch&) = delete;

  // Whether the size changed since the last call.
  bool changed();

 private:
  struct sigaction previous_ {};
};

}  // namespace cairnlight::platform
