// What the update tests compare: the files an install holds, and the files a build leaves.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/install.hpp"
#include "scratch_dir.hpp"
#include "zip_builder.hpp"

namespace cairnlight::testing {

using Tree = std::map<std::string, std::string>;

// Every file below the install directory but the version record, with its content.
inline Tree installed_files(const std::filesystem::path& game) {
  Tree files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(game)) {
    if (!item.is_regular_file()) continue;
    auto name = std::filesystem::relative(item.path(), game).string();
    if (name != install::kVersionFileName) files[name] = read_text(item.path());
  }
  return files;
}

// The build's files (its directory entries left out), with their contents.
inline Tree files_of(const std::vector<ZipEntry>& entries) {
  Tree files;
  for (const auto& e : entries)
    if (!e.name.ends_with('/')) files[e.name] = e.content;
  return files;
}

}  // namespace cairnlight::testing
