// The files of a build as the unpack leaves them, and the archive's listing.
#include "build_format/build_files.hpp"

#include <bit>
#include <functional>
#include <string_view>
#include <utility>

#include "build_format/names.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::build_format {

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
      if (directories && is_contained(entry->name)) directories->push_back(std::move(entry->name));
      continue;
    }
    // Nearly always the name itself, taken rather than copied.
    auto path = is_resolved_path(entry->name) ? std::optional(std::move(entry->name))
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

}  // namespace cairnlight::build_format
