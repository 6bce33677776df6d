// The files of a build as the unpack leaves them: contained paths, and the archive's listing.
#include <unordered_map>
#include <utility>

#include "install/manifest.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

std::optional<std::string> contained_file_path(std::string_view name) {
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

std::expected<std::vector<BuildFile>, std::string> build_files(const zip::Directory& directory) {
  std::vector<BuildFile> files;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t index = 0; index < directory.size(); ++index) {
    auto entry = directory.describe(index);
    if (!entry) return std::unexpected(entry.error());
    if (entry->is_directory) continue;
    auto path = contained_file_path(entry->name);
    if (!path) continue;
    BuildFile file{index, {*path, entry->size, entry->crc32}};
    auto [at, fresh] = position.try_emplace(*path, files.size());
    if (fresh)
      files.push_back(std::move(file));
    else
      files[at->second] = std::move(file);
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
