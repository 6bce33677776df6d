// Unpacks ARCHIVE into DEST with the launcher's extract_zip; prints the error and exits 1 on
// failure. With --flush the tree is then put on the disk as an install does before it records
// the version (one flush of the file system); with --flush-each by a flush of each file and
// directory instead, the alternative it was measured against.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "install/install.hpp"
#include "platform/dir.hpp"
#include "platform/fd.hpp"

namespace {

bool flush_each(const std::filesystem::path& dest) {
  using cairnlight::platform::flush_to_disk;
  using cairnlight::platform::open_directory;
  bool flushed = true;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dest)) {
    cairnlight::platform::UniqueFd fd = item.is_directory()
                                            ? open_directory(item.path())
                                            : cairnlight::platform::open_to_read(item.path());
    flushed &= fd && flush_to_disk(fd.get()) == 0;
  }
  cairnlight::platform::UniqueFd top = open_directory(dest);
  return flushed && top && flush_to_disk(top.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[3] : "";
  if ((argc != 3 && argc != 4) || (argc == 4 && mode != "--flush" && mode != "--flush-each")) {
    std::fprintf(stderr, "usage: bench_extract ARCHIVE DEST [--flush | --flush-each]\n");
    return 2;
  }
  auto result = cairnlight::install::extract_zip(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  if (mode == "--flush") {
    cairnlight::platform::UniqueFd dest = cairnlight::platform::open_directory(argv[2]);
    if (!dest || cairnlight::platform::flush_file_system(dest.get()) != 0) return 1;
  } else if (mode == "--flush-each" && !flush_each(argv[2])) {
    return 1;
  }
  return 0;
}
