// cairnlight-launcher: the launcher window. --version and --help answer on the terminal before
// anything touches a display, so they work over SSH and in scripts.
#include <cstdio>
#include <string_view>

#include "cairnlight/version.hpp"
#include "window/app.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: cairnlight-launcher [--version | --help]\n"
    "  Opens the Cairnlight Launcher window: sign in, update the game and start it.\n"
    "  The same launcher without a window is `cairnlight` (see `cairnlight --help`).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--version") {
      std::printf("cairnlight-launcher %s\n", cairnlight::kVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  cairnlight::run();
}
