// invoke: one launcher command through the command table, as the window runs it.
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <unistd.h>

#include "cli/command_groups.hpp"
#include "cli/output.hpp"
#include "cli/terminal_front_end.hpp"
#include "commands/command_table.hpp"
#include "platform/fd.hpp"
#include "platform/tasks.hpp"

namespace cairnlight::cli {

namespace {

// Far above any command's arguments (the session file holds a token pair of at most 1 MiB), and
// a bound on what a stray pipe into standard input can make us hold.
constexpr std::size_t kMaxStdinArgs = std::size_t(4) << 20;

enum class StdinArgs { kRead, kFailed, kTooLarge };

// Standard input up to its end, unless it holds more than kMaxStdinArgs bytes.
StdinArgs read_stdin_args(std::string& text) {
  text.clear();
  char buffer[65536];
  for (;;) {
    const long got = platform::read_some(STDIN_FILENO, buffer);
    if (got < 0) return StdinArgs::kFailed;
    if (got == 0) return StdinArgs::kRead;
    if (std::size_t(got) > kMaxStdinArgs - text.size()) return StdinArgs::kTooLarge;
    text.append(buffer, std::size_t(got));
  }
}

// Answers and messages are UTF-8 by construction; replace anything else rather than fail.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Prints the answer as one line of compact JSON on stdout (exit 0), or the rejection message as
// a JSON string (exit 1). Each event is one line on stderr.
int invoke_command(Args positional, std::string_view usage) {
  const std::string_view command = positional[0];
  std::string text = "{}";
  if (positional.size() == 2) {
    if (positional[1] == "-") {
      switch (read_stdin_args(text)) {
        case StdinArgs::kRead:
          break;
        case StdinArgs::kFailed:
          return fail("cannot read the arguments from standard input");
        case StdinArgs::kTooLarge:
          say("cairnlight: the arguments on standard input exceed 4 MiB");
          std::fwrite(usage.data(), 1, usage.size(), stderr);
          return kBadUsage;
      }
    } else {
      text = std::string(positional[1]);
    }
  }
  auto args = parse_json_document(text);
  if (!args || !args->value.is_object()) {
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kBadUsage;
  }

  platform::TaskPool pool(1);
  CommandHandler handler(pool);
  std::promise<CommandResult> answer;
  bool mine =
      handler.handle(std::make_shared<TerminalFrontEnd>(), command, *args,
                     [&answer](CommandResult result) { answer.set_value(std::move(result)); });
  CommandResult result =
      mine ? answer.get_future().get() : CommandResult(std::unexpected(command_not_found(command)));

  std::fflush(stderr);
  std::string line = (result ? compact(*result) : compact(Json(result.error()))) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return result ? kDone : kFailed;
}

}  // namespace cairnlight::cli
