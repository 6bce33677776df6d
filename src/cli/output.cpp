#include "cli/output.hpp"

#include <cstdio>
#include <string>

#include "platform/terminal_escape.hpp"

namespace cairnlight::cli {

void say(std::string_view text) {
  // What was printed before stays before, also when stdout is a pipe.
  std::fflush(stdout);
  std::string line = platform::escape_for_terminal(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print(std::string_view text) {
  std::string line = platform::escape_for_terminal(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int fail(std::string_view message) {
  say(message);
  return kFailed;
}

}  // namespace cairnlight::cli
