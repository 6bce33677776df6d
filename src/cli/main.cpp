// cairnlight: runs one launcher command through the same handler as the window.
//   cairnlight invoke COMMAND [ARGS_JSON]
// Prints the answer as one line of compact JSON on stdout (exit 0), or the rejection message as
// a JSON string (exit 1). Each download-progress event is one line on stderr.
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "cli/terminal_app_handle.hpp"
#include "lib.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: cairnlight invoke COMMAND [ARGS_JSON]\n"
    "  Runs one launcher command. ARGS_JSON is a JSON object (default {}).\n"
    "  Commands: login, load_saved_session, save_saved_session, sign_out, check_update,\n"
    "            download_and_install, launch_game\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// Answers and messages are UTF-8 by construction; replace anything else rather than fail.
std::string compact(const cairnlight::Json& value) {
  return value.dump(-1, ' ', false, cairnlight::Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "invoke") return usage();
  const std::string_view command = argv[2];
  auto args = cairnlight::parse_json_document(argc == 4 ? argv[3] : "{}");
  if (!args || !args->value.is_object()) return usage();

  cairnlight::platform::TaskPool pool(1);
  cairnlight::CommandHandler handler(pool);
  std::promise<cairnlight::CommandResult> answer;
  bool mine = handler.handle(std::make_shared<cairnlight::TerminalAppHandle>(), command, *args,
                             [&answer](cairnlight::CommandResult result) {
                               answer.set_value(std::move(result));
                             });
  cairnlight::CommandResult result =
      mine ? answer.get_future().get()
           : cairnlight::CommandResult(std::unexpected(cairnlight::command_not_found(command)));

  std::fflush(stderr);
  std::string line = (result ? compact(*result) : compact(cairnlight::Json(result.error()))) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return result ? 0 : 1;
}
