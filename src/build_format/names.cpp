// Which entry names a build may hold, and the paths the unpack writes them to.
#include "build_format/names.hpp"

#include <algorithm>
#include <vector>

namespace cairnlight::build_format {

namespace {

bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

bool is_resolved_path(std::string_view name) {
  // Stricter than is_drive_prefix: a colon after any first character, as in "1:x", is refused
  // here. That costs only speed, since contained_file_path then decides by the full rules.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':'))
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty component also catches a leading slash, a doubled one and a trailing one.
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> contained_file_path(std::string_view name) {
  if (is_resolved_path(name)) return std::string(name);
  if (!is_contained(name)) return std::nullopt;
  std::size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // "a/b/.." stays inside the install directory but names a directory, so there is no file to
  // write.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  std::vector<std::string_view> components;
  if (slash != std::string_view::npos) {
    std::string_view parent = name.substr(0, slash);
    std::size_t start = 0;
    while (start <= parent.size()) {
      std::size_t end = std::min(parent.find('/', start), parent.size());
      std::string_view component = parent.substr(start, end - start);
      // For "a/./b/../c.txt" the parent "a/./b/.." pushes a, skips ".", pushes b and pops it,
      // giving "a/c.txt".
      if (component == "..") {
        if (components.empty()) return std::nullopt;
        components.pop_back();
      } else if (!component.empty() && component != ".") {
        components.push_back(component);
      }
      start = end + 1;
    }
  }
  std::string path;
  for (auto component : components) {
    path += component;
    path += '/';
  }
  path += leaf;
  return path;
}

bool is_contained_file_path(std::string_view name) {
  // A refused name gives an empty optional, which never equals `name`, so the answer is false.
  return is_resolved_path(name) || contained_file_path(name) == name;
}

bool is_contained(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/') || name.starts_with('\\') || is_drive_prefix(name)) return false;
  long depth = 0;
  bool contained = true;
  for_each_component(name, [&](std::string_view component) {
    if (component.empty() || component == ".") return;
    if (component == "..") {
      // Checked at each step because the final depth can mislead: "../a" ends at 0 yet climbs out
      // first. Once false, `contained` stays false, even as depth goes negative.
      if (depth == 0) contained = false;
      --depth;
    } else {
      ++depth;
    }
  });
  return contained;
}

}  // namespace cairnlight::build_format
