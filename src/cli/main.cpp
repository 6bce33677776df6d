// cairnlight: the launcher in a terminal. `cairnlight --help` lists the commands.
#include <cstdio>
#include <string_view>

#include "cairnlight/version.hpp"
#include "cli/command_line.hpp"
#include "platform/heap.hpp"

int main(int argc, char** argv) {
  cairnlight::platform::prepare_heap();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("cairnlight %s\n", cairnlight::kVersion);
    return 0;
  }
  return cairnlight::cli::run(argc, argv);
}
