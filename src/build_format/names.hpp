// Which entry names of a build archive are written, and where: the rule the unpack, the
// manifest, the journal and publish all go by.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cairnlight::build_format {

// Whether joining `name` below the destination stays below it: no NUL, no root or drive prefix,
// and never more ".." than names before them.
bool is_contained(std::string_view name);

// The path the unpack writes an entry named `name` to, relative to the install directory, with
// "." and ".." resolved by name; nothing when the unpack skips the name (it would leave the
// install directory) or cannot write a file there (it names a directory).
std::optional<std::string> contained_file_path(std::string_view name);

// Whether `name` is its own contained file path (what the unpack writes and the manifest records),
// asked without building the path.
bool is_contained_file_path(std::string_view name);

// Whether `name` is already the path the unpack writes it to: contained, and no component empty,
// "." or "..". Nearly every name of a real build is; those skip resolving.
bool is_resolved_path(std::string_view name);

// Calls `visit` with each '/'-separated component of `name` in order, empty ones included.
template <typename Visit>
void for_each_component(std::string_view name, Visit visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    visit(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace cairnlight::build_format
