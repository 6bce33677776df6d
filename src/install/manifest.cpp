// The install manifest as a file: its JSON form, read, written atomically, forgotten, and the
// identities of the installed files recorded into it.
#include "install/manifest.hpp"

#include <cerrno>
#include <limits>
#include <unordered_map>
#include <utility>

#include "chunks/chunker.hpp"
#include "file_identity.hpp"
#include "install/install.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using Fd = platform::UniqueFd;

Json to_json(const ManifestEntry& entry) {
  Json object = Json::object();
  object["name"] = entry.entry.name;
  object["size"] = entry.entry.size;
  object["crc32"] = entry.entry.crc32;
  object["file_size"] = entry.file_size;
  object["mtime_ns"] = entry.mtime_ns;
  object["inode"] = entry.inode;
  if (entry.hashes) {
    object["sha256"] = platform::to_hex(entry.hashes->sha256);
    Json chunks = Json::array();
    for (const auto& chunk : entry.hashes->chunks)
      chunks.push_back(Json::array({platform::to_hex(chunk.hash), chunk.size}));
    object["chunks"] = std::move(chunks);
  }
  return object;
}

template <typename T>
bool read_unsigned(const Json& object, const char* key, T& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return false;
  out = T(value);
  return true;
}

std::optional<ManifestEntry> entry_from_json(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  ManifestEntry entry;
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return std::nullopt;
  entry.entry.name = name->get<std::string>();
  // Verify opens these paths: only what the unpack itself could have written is trusted.
  if (contained_file_path(entry.entry.name) != entry.entry.name) return std::nullopt;
  auto mtime = object.find("mtime_ns");
  if (mtime == object.end() || !mtime->is_number_integer()) return std::nullopt;
  if (mtime->is_number_unsigned() &&
      mtime->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  entry.mtime_ns = mtime->get<std::int64_t>();
  if (!read_unsigned(object, "size", entry.entry.size) ||
      !read_unsigned(object, "crc32", entry.entry.crc32) ||
      !read_unsigned(object, "file_size", entry.file_size) ||
      !read_unsigned(object, "inode", entry.inode))
    return std::nullopt;
  if (auto sha = object.find("sha256"); sha != object.end()) {
    auto chunks = object.find("chunks");
    if (!sha->is_string() || chunks == object.end() || !chunks->is_array()) return std::nullopt;
    auto digest = platform::sha256_from_hex(sha->get_ref<const std::string&>());
    if (!digest) return std::nullopt;
    FileHashes hashes{*digest, {}};
    hashes.chunks.reserve(chunks->size());
    for (const Json& chunk : *chunks) {
      if (!chunk.is_array() || chunk.size() != 2 || !chunk[0].is_string() ||
          !chunk[1].is_number_unsigned() || chunk[1].get<std::uint64_t>() > chunks::kMaxChunk)
        return std::nullopt;
      auto hash = platform::sha256_from_hex(chunk[0].get_ref<const std::string&>());
      if (!hash) return std::nullopt;
      hashes.chunks.push_back({*hash, chunk[1].get<std::uint32_t>()});
    }
    entry.hashes = std::move(hashes);
  }
  return entry;
}

}  // namespace

std::filesystem::path manifest_path(const std::filesystem::path& install_dir) {
  return install_dir.parent_path() / kManifestFileName;
}

std::optional<InstallManifest> read_install_manifest(const std::filesystem::path& install_dir) {
  auto text = platform::read_own_file(manifest_path(install_dir), kMaxManifestSize);
  if (!text) return std::nullopt;
  // Our own file, read on every update and verify: the plain parser, several times faster than
  // the one that tracks where each value sits for messages; a damaged file is simply unknown.
  const Json root = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  auto version = root.find("version");
  auto entries = root.find("entries");
  if (version == root.end() || !version->is_string() || entries == root.end() ||
      !entries->is_array())
    return std::nullopt;
  InstallManifest manifest;
  manifest.version = version->get<std::string>();
  manifest.entries.reserve(entries->size());
  for (const Json& item : *entries) {
    auto entry = entry_from_json(item);
    if (!entry) return std::nullopt;
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

std::expected<void, std::string> write_install_manifest(const std::filesystem::path& install_dir,
                                                        const InstallManifest& manifest) {
  Json entries = Json::array();
  for (const auto& entry : manifest.entries) entries.push_back(to_json(entry));
  Json root = Json::object();
  root["version"] = manifest.version;
  root["entries"] = std::move(entries);
  auto bytes = dump_compact(root);
  if (!bytes) return std::unexpected(bytes.error());

  const std::filesystem::path dir_path = install_dir.parent_path();
  Fd dir = platform::open_directory(dir_path);
  if (!dir) return std::unexpected(last_system_error_text());
  return platform::replace_file_at(dir.get(), std::string(kManifestFileName), *bytes);
}

std::expected<void, std::string> forget_install_manifest(const std::filesystem::path& install_dir) {
  return platform::remove_file(manifest_path(install_dir));
}

std::expected<void, std::string> record_installed_files(const std::filesystem::path& install_dir,
                                                        const std::string& version,
                                                        std::span<const ArchiveFile> files,
                                                        std::span<const ManifestEntry> intact,
                                                        const FileHashesByName& hashes) {
  Fd dir = platform::open_directory(install_dir);
  if (!dir) return std::unexpected(last_system_error_text());
  const int root = dir.get();
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  InstallManifest manifest;
  manifest.version = version;
  manifest.entries.reserve(files.size());
  for (const auto& file : files) {
    std::optional<FileHashes> described;
    if (auto it = hashes.find(file.name); it != hashes.end()) described = it->second;
    if (auto it = known.find(file.name); it != known.end() && it->second->entry == file) {
      manifest.entries.push_back(*it->second);
      if (described) manifest.entries.back().hashes = std::move(described);
      continue;
    }
    auto info = platform::stat_child(root, file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    manifest.entries.push_back(ManifestEntry{file, std::uint64_t(info->st_size), mtime_ns(*info),
                                             info->st_ino, std::move(described)});
  }
  return write_install_manifest(install_dir, manifest);
}

std::expected<void, std::string> record_install_manifest(const std::filesystem::path& archive,
                                                         const std::filesystem::path& install_dir,
                                                         const std::string& version) {
  auto files = list_archive_files(archive);
  if (!files) return std::unexpected(files.error());
  return record_installed_files(install_dir, version, *files);
}

std::optional<InstallManifest> current_install_manifest(const std::filesystem::path& install_dir) {
  auto manifest = read_install_manifest(install_dir);
  if (!manifest) return std::nullopt;
  auto installed = read_installed_version(install_dir);
  if (!installed || *installed != manifest->version) return std::nullopt;
  return manifest;
}

}  // namespace cairnlight::install
