#include "install/commit.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include <dirent.h>
#include <sys/stat.h>

#include "install/install.hpp"
#include "platform/deferred_close.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;
using Fd = platform::UniqueFd;

// Journals and marks are small; a larger file there is not ours.
constexpr std::uint64_t kJournalLimit = std::uint64_t(256) << 20;

std::filesystem::path data_dir_of(const std::filesystem::path& install_dir) {
  return install_dir.parent_path();
}

using platform::open_directory;

// Calls `visit(name, type)` for each entry of the open directory `dir`, with the type looked up
// where the directory does not give it.
template <typename Visit>
void for_each_child(int dir, Visit visit) {
  platform::for_each_child(dir, [&](const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      auto info = platform::stat_child(dir, name);
      if (!info) return;
      type = S_ISDIR(info->st_mode) ? DT_DIR : DT_REG;
    }
    visit(name, type);
  });
}

void remove_parts_below(int dir, int depth) {
  // Far deeper than any build; a bound keeps a planted loop of bind mounts from recursing on.
  if (depth > 256) return;
  for_each_child(dir, [&](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      Fd child = platform::open_child_directory(dir, name);
      if (child) remove_parts_below(child.get(), depth + 1);
    } else if (name == unpack::kPartFileName) {
      (void)platform::remove_child(dir, name);
    }
  });
}

std::optional<Json> read_record(const std::filesystem::path& file) {
  auto text = platform::read_own_file(file, kJournalLimit);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json to_json(const ArchiveFile& file) {
  return Json::array({file.name, file.size, file.crc32});
}

std::optional<ArchiveFile> file_from_json(const Json& item) {
  if (!item.is_array() || item.size() != 3 || !item[0].is_string() ||
      !item[1].is_number_unsigned() || !item[2].is_number_unsigned())
    return std::nullopt;
  ArchiveFile file{item[0].get<std::string>(), item[1].get<std::uint64_t>(), 0};
  auto crc = item[2].get<std::uint64_t>();
  if (crc > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  file.crc32 = std::uint32_t(crc);
  // The commit renames into these paths: only what the unpack itself could write is trusted.
  if (contained_file_path(file.name) != file.name) return std::nullopt;
  return file;
}

std::optional<std::vector<ArchiveFile>> files_from_json(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<ArchiveFile> files;
  files.reserve(list.size());
  for (const Json& item : list) {
    auto file = file_from_json(item);
    if (!file) return std::nullopt;
    files.push_back(std::move(*file));
  }
  return files;
}

std::optional<StagedBuild> read_journal(const std::filesystem::path& install_dir) {
  auto root = read_record(staging_dir(install_dir) / kJournalFileName);
  if (!root || !root->is_object()) return std::nullopt;
  StagedBuild build;
  auto version = root->find("version");
  auto directories = root->find("directories");
  if (version == root->end() || !version->is_string() || directories == root->end() ||
      !directories->is_array())
    return std::nullopt;
  build.version = version->get<std::string>();
  for (const Json& directory : *directories) {
    if (!directory.is_string() || !unpack::is_contained(directory.get_ref<const std::string&>()))
      return std::nullopt;
    build.directories.push_back(directory.get<std::string>());
  }
  auto staged = files_from_json(root->value("staged", Json()));
  auto files = files_from_json(root->value("files", Json()));
  if (!staged || !files) return std::nullopt;
  build.staged = std::move(*staged);
  build.files = std::move(*files);
  return build;
}

std::expected<void, std::string> write_journal(const std::filesystem::path& install_dir,
                                               const StagedBuild& build) {
  Json staged = Json::array(), files = Json::array();
  for (const auto& file : build.staged) staged.push_back(to_json(file));
  for (const auto& file : build.files) files.push_back(to_json(file));
  Json root = Json::object();
  root["version"] = build.version;
  root["directories"] = build.directories;
  root["staged"] = std::move(staged);
  root["files"] = std::move(files);
  auto bytes = dump_compact(root);
  if (!bytes) return std::unexpected(bytes.error());
  Fd dir = open_directory(staging_dir(install_dir));
  if (!dir) return std::unexpected(last_system_error_text());
  return platform::replace_file_at(dir.get(), std::string(kJournalFileName), *bytes);
}

// Empties and removes the staging folder; what cannot be removed stays for the next commit.
void remove_staging(const std::filesystem::path& install_dir) {
  const std::filesystem::path dir = staging_dir(install_dir);
  Fd fd = open_directory(dir);
  if (!fd) return;
  for_each_child(fd.get(), [&](const char* name, unsigned char type) {
    if (type != DT_DIR) (void)platform::remove_child(fd.get(), name);
  });
  (void)platform::remove_empty_directory(dir);
}

// The staged files moved into place and the new build recorded; the journal goes last.
std::expected<void, std::string> finish(const std::filesystem::path& install_dir,
                                        const StagedBuild& build,
                                        std::span<const ManifestEntry> intact) {
  Fd staging = open_directory(staging_dir(install_dir));
  if (!staging) return std::unexpected(last_system_error_text());
  unpack::DirectoryTree tree(install_dir);
  platform::DeferredClose replaced;
  for (const std::string& directory : build.directories)
    if (auto made = tree.open_path(directory); !made) return std::unexpected(made.error());
  for (const ArchiveFile& file : build.staged) {
    const std::string from = staged_name(file);
    // Gone: moved into place by the run that was cut short.
    if (!platform::stat_child(staging.get(), from.c_str())) {
      if (errno == ENOENT) continue;
      return std::unexpected(last_system_error_text());
    }
    const std::size_t slash = file.name.rfind('/');
    auto parent =
        tree.open_path(slash == std::string::npos ? std::string_view()
                                                  : std::string_view(file.name).substr(0, slash));
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf = slash == std::string::npos ? file.name : file.name.substr(slash + 1);
    Fd old;
    if (auto target = platform::stat_child(*parent, leaf.c_str()))
      old = unpack::hold_if_freed(*parent, leaf, *target);
    if (platform::rename_child(staging.get(), from.c_str(), *parent, leaf.c_str()) != 0)
      return std::unexpected(last_system_error_text());
    if (old) replaced.close(std::move(old));
  }
  // Only speeds up later checks: without it the install is unknown and gets checked byte by
  // byte, but a manifest of the old build must not stay beside the new one.
  if (!record_installed_files(install_dir, build.version, build.files, intact, build.hashes))
    (void)forget_install_manifest(install_dir);
  if (auto recorded = write_installed_version(install_dir, build.version); !recorded)
    return recorded;
  if (auto cleared = clear_unfinished_update(install_dir); !cleared) return cleared;
  if (platform::remove_child(staging.get(), std::string(kJournalFileName).c_str()) != 0 &&
      errno != ENOENT)
    return std::unexpected(last_system_error_text());
  remove_staging(install_dir);
  return {};
}

}  // namespace

std::expected<void, std::string> mark_update_unfinished(const std::filesystem::path& install_dir,
                                                        const std::string& version) {
  return write_version_record(data_dir_of(install_dir) / kUnfinishedFileName, version);
}

std::optional<std::string> unfinished_update(const std::filesystem::path& install_dir) {
  const std::filesystem::path file = data_dir_of(install_dir) / kUnfinishedFileName;
  if (!platform::stat_path(file)) return std::nullopt;
  // Whatever lies there says an update did not finish; its version is only for the message.
  return read_version_record(file).value_or("a new build");
}

std::expected<void, std::string> clear_unfinished_update(const std::filesystem::path& install_dir) {
  const std::filesystem::path file = data_dir_of(install_dir) / kUnfinishedFileName;
  return platform::remove_file(file);
}

void remove_leftover_parts(const std::filesystem::path& install_dir) {
  Fd root = open_directory(install_dir);
  if (root) remove_parts_below(root.get(), 0);
}

std::filesystem::path staging_dir(const std::filesystem::path& install_dir) {
  return data_dir_of(install_dir) / kStagingDirName;
}

std::string staged_name(const ArchiveFile& file) {
  // FNV-1a of the path: with size and CRC-32 it names one file of one build.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : file.name) hash = (hash ^ c) * 0x100000001b3u;
  char name[64];
  std::snprintf(name, sizeof name, "%016" PRIx64 "-%08" PRIx32 "-%" PRIu64, hash, file.crc32,
                file.size);
  return name;
}

std::expected<void, std::string> commit_staged_build(const std::filesystem::path& install_dir,
                                                     const StagedBuild& build,
                                                     std::span<const ManifestEntry> intact) {
  if (auto written = write_journal(install_dir, build); !written) return written;
  return finish(install_dir, build, intact);
}

std::expected<StagingFolder, std::string> StagingFolder::open(
    const std::filesystem::path& install_dir) {
  StagingFolder folder;
  folder.path_ = staging_dir(install_dir);
  if (auto made = platform::create_directories(folder.path_); !made)
    return std::unexpected(made.error());
  folder.fd_ = open_directory(folder.path_);
  if (!folder.fd_) return std::unexpected(last_system_error_text());
  return folder;
}

bool StagingFolder::holds(const ArchiveFile& file) const {
  auto info = platform::stat_child(fd_.get(), staged_name(file).c_str());
  return info && S_ISREG(info->st_mode) && std::uint64_t(info->st_size) == file.size;
}

std::expected<bool, std::string> finish_interrupted_commit(
    const std::filesystem::path& install_dir) {
  const std::filesystem::path journal = staging_dir(install_dir) / kJournalFileName;
  if (!platform::stat_path(journal)) return false;
  auto build = read_journal(install_dir);
  if (!build) {
    // Not a journal we wrote: the staged files cannot be placed, so the install stays the old
    // build, possibly with some files of the new one; it is no longer known to be either.
    (void)forget_install_manifest(install_dir);
    remove_staging(install_dir);
    return true;
  }
  if (auto done = finish(install_dir, *build, {}); !done) return std::unexpected(done.error());
  return true;
}

std::expected<void, std::string> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t needed) {
  auto available = platform::free_space(dir);
  if (!available) return std::unexpected(available.error());
  const std::uint64_t free = *available;
  if (needed <= free) return {};
  auto mib = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return std::string(text);
  };
  return std::unexpected("not enough free space: the update needs " + mib(needed) + " in " +
                         dir.string() + ", which has " + mib(free) + " free");
}

}  // namespace cairnlight::install
