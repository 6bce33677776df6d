// The files of a build as the unpack leaves them: contained paths, and the archive's listing.
#include <bit>
#include <functional>
#include <string_view>
#include <utility>

#include "install/manifest.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

// Whether `name` is already the path the unpack writes it to: contained, and no component empty,
// "." or "..". Nearly every name of a real build is; those skip resolving.
bool already_resolved(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':'))
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> contained_file_path(std::string_view name) {
  if (already_resolved(name)) return std::string(name);
  if (!unpack::is_contained(name)) return std::nullopt;
  std::size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  std::vector<std::string_view> components;
  if (slash != std::string_view::npos) {
    std::string_view parent = name.substr(0, slash);
    std::size_t start = 0;
    while (start <= parent.size()) {
      std::size_t end = std::min(parent.find('/', start), parent.size());
      std::string_view component = parent.substr(start, end - start);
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
  return already_resolved(name) || contained_file_path(name) == name;
}

std::expected<std::vector<BuildFile>, std::string> build_files(
    const zip::Directory& directory, std::vector<std::string>* directories) {
  std::vector<BuildFile> files;
  files.reserve(directory.size());
  // The files' positions by name: open addressing in a table of at least twice their number, so
  // that a build of 100,000 files takes no allocation per name (a node-based map spent more on
  // its nodes than on the names).
  constexpr std::size_t kEmpty = std::size_t(-1);
  const std::size_t mask = std::bit_ceil(2 * directory.size() + 1) - 1;
  std::vector<std::size_t> positions(mask + 1, kEmpty);
  for (std::size_t index = 0; index < directory.size(); ++index) {
    auto entry = directory.describe(index);
    if (!entry) return std::unexpected(entry.error());
    if (entry->is_directory) {
      if (directories && unpack::is_contained(entry->name))
        directories->push_back(std::move(entry->name));
      continue;
    }
    // Nearly always the name itself, taken rather than copied.
    auto path = already_resolved(entry->name) ? std::optional(std::move(entry->name))
                                              : contained_file_path(entry->name);
    if (!path) continue;
    std::size_t slot = std::hash<std::string_view>()(*path) & mask;
    while (positions[slot] != kEmpty && files[positions[slot]].file.name != *path)
      slot = (slot + 1) & mask;
    if (positions[slot] != kEmpty) {
      // The same path again: the later entry is the one left behind, under the same name.
      BuildFile& file = files[positions[slot]];
      file.index = index;
      file.file.size = entry->size;
      file.file.crc32 = entry->crc32;
      continue;
    }
    positions[slot] = files.size();
    files.push_back({index, {std::move(*path), entry->size, entry->crc32}});
  }
  return files;
}

std::expected<std::vector<ArchiveFile>, std::string> list_archive_files(
    const std::filesystem::path& archive_path) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return std::unexpected(archive.error());
  auto listed = build_files(archive->directory());
  if (!listed) return std::unexpected(listed.error());
  std::vector<ArchiveFile> files;
  files.reserve(listed->size());
  for (auto& listed_file : *listed) files.push_back(std::move(listed_file.file));
  return files;
}

}  // namespace cairnlight::install
