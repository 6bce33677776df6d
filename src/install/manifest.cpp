#include "install/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/install.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/zip/archive.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;

constexpr std::size_t kReadBuffer = std::size_t(1) << 20;

using Fd = platform::UniqueFd;

std::int64_t mtime_ns(const struct stat& info) {
  return std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

Json to_json(const ManifestEntry& entry) {
  Json object = Json::object();
  object["name"] = entry.entry.name;
  object["size"] = entry.entry.size;
  object["crc32"] = entry.entry.crc32;
  object["file_size"] = entry.file_size;
  object["mtime_ns"] = entry.mtime_ns;
  object["inode"] = entry.inode;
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
  return entry;
}

FileProblem problem(const ManifestEntry& entry, FileState state, std::string detail) {
  return FileProblem{entry.entry.name, state, std::move(detail)};
}

// What a file's status alone shows against the archive's entry.
std::optional<FileProblem> type_or_size_differs(const ManifestEntry& entry,
                                                const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return problem(entry, FileState::kDifferent, "not a regular file");
  if (std::uint64_t(info.st_size) != entry.entry.size)
    return problem(
        entry, FileState::kDifferent,
        "size " + std::to_string(info.st_size) + ", expected " + std::to_string(entry.entry.size));
  return std::nullopt;
}

std::optional<FileProblem> check_quick(int root, const ManifestEntry& entry) {
  auto status = platform::stat_child(root, entry.entry.name.c_str());
  if (!status) {
    if (errno == ENOENT || errno == ENOTDIR) return problem(entry, FileState::kMissing, "");
    return problem(entry, FileState::kDifferent, last_system_error_text());
  }
  const struct stat& info = *status;
  if (auto differs = type_or_size_differs(entry, info)) return differs;
  if (std::uint64_t(info.st_size) != entry.file_size || info.st_ino != entry.inode ||
      mtime_ns(info) != entry.mtime_ns)
    return problem(entry, FileState::kDifferent, "changed since the install");
  return std::nullopt;
}

std::optional<FileProblem> check_full(int root, const ManifestEntry& entry,
                                      std::unique_ptr<std::uint8_t[]>& buffer) {
  // O_NONBLOCK: a FIFO in the way must not hang the check.
  Fd file = platform::open_child_for_reading(root, entry.entry.name.c_str());
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return problem(entry, FileState::kMissing, "");
    if (errno == ELOOP) return problem(entry, FileState::kDifferent, "not a regular file");
    return problem(entry, FileState::kDifferent, last_system_error_text());
  }
  const int fd = file.get();
  auto status = platform::stat_open(fd);
  if (!status) return problem(entry, FileState::kDifferent, last_system_error_text());
  if (auto differs = type_or_size_differs(entry, *status)) return differs;
  platform::advise_sequential(fd);
  if (!buffer) buffer.reset(new std::uint8_t[kReadBuffer]);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  while (true) {
    const long got = platform::read_some(fd, {reinterpret_cast<char*>(buffer.get()), kReadBuffer});
    if (got < 0) return problem(entry, FileState::kDifferent, last_system_error_text());
    if (got == 0) break;
    crc = zip::crc32({buffer.get(), std::size_t(got)}, crc);
    total += std::uint64_t(got);
  }
  if (total != entry.entry.size)
    return problem(
        entry, FileState::kDifferent,
        "size " + std::to_string(total) + ", expected " + std::to_string(entry.entry.size));
  if (crc != entry.entry.crc32) return problem(entry, FileState::kDifferent, "content differs");
  return std::nullopt;
}

}  // namespace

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
                                                        std::span<const ManifestEntry> intact) {
  Fd dir = platform::open_directory(install_dir);
  if (!dir) return std::unexpected(last_system_error_text());
  const int root = dir.get();
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  InstallManifest manifest;
  manifest.version = version;
  manifest.entries.reserve(files.size());
  for (const auto& file : files) {
    if (auto it = known.find(file.name); it != known.end() && it->second->entry == file) {
      manifest.entries.push_back(*it->second);
      continue;
    }
    auto info = platform::stat_child(root, file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    manifest.entries.push_back(
        ManifestEntry{file, std::uint64_t(info->st_size), mtime_ns(*info), info->st_ino});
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

std::vector<FileProblem> verify_install(const std::filesystem::path& install_dir,
                                        const InstallManifest& manifest, VerifyMode mode) {
  std::vector<FileProblem> problems;
  Fd dir = platform::open_directory(install_dir);
  if (!dir) {
    for (const auto& entry : manifest.entries)
      problems.push_back(problem(entry, FileState::kMissing, ""));
    return problems;
  }
  const int root = dir.get();
  std::unique_ptr<std::uint8_t[]> buffer;
  for (const auto& entry : manifest.entries) {
    auto found =
        mode == VerifyMode::kQuick ? check_quick(root, entry) : check_full(root, entry, buffer);
    if (found) problems.push_back(std::move(*found));
  }
  return problems;
}

}  // namespace cairnlight::install
