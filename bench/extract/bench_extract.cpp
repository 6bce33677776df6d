// Unpacks ARCHIVE into DEST with the launcher's extract_zip; prints the error and exits 1 on
// failure.
#include <cstdio>

#include "install/install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_extract ARCHIVE DEST\n");
    return 2;
  }
  auto result = cairnlight::install::extract_zip(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
