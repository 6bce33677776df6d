// bench_download BASE_URL ARCHIVE: one download_build_to_file as the launcher runs it, with every
// progress event written by the terminal front end's own handle (one line on stderr).
#include <cstdio>

#include "api_client.hpp"
#include "cli/terminal_front_end.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_download BASE_URL ARCHIVE\n", stderr);
    return 2;
  }
  cairnlight::TerminalFrontEnd app;
  auto done = cairnlight::api_client::download_build_to_file(app, "bench", argv[2], argv[1]);
  if (!done) {
    std::printf("%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
