#include "install/commit.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include <dirent.h>
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "file_identity.hpp"
#include "install/install.hpp"
#include "install/install_dir.hpp"
#include "manifest_rows.hpp"
#include "platform/deferred_close.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "state_db.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;
using Fd = platform::UniqueFd;

using platform::open_directory;

// What a staged commit moves into place, as its journal keeps it.
struct Journal {
  std::string version;
  std::vector<std::string> directories;
  std::vector<ArchiveFile> staged;
};

// The journal in the state database; nothing when there is none. Fails when it cannot be read
// or names a path the unpack could not have written.
std::expected<std::optional<Journal>, std::string> read_journal(state::Db& db) {
  const auto damaged = [] { return std::unexpected(std::string("damaged commit journal")); };
  auto head = db.prepare("SELECT version FROM pending_commit WHERE one = 1");
  if (!head) return std::unexpected(head.error());
  const int step = head->step();
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW || head->type(0) != SQLITE_TEXT) return damaged();
  Journal journal;
  journal.version = head->text(0);
  auto paths = db.prepare("SELECT directory, name, size, crc32 FROM pending_paths ORDER BY seq");
  if (!paths) return std::unexpected(paths.error());
  while (true) {
    const int row = paths->step();
    if (row == SQLITE_DONE) break;
    if (row != SQLITE_ROW || paths->type(1) != SQLITE_TEXT) return damaged();
    std::string name(paths->text(1));
    if (paths->int64(0) != 0) {
      if (!unpack::is_contained(name)) return damaged();
      journal.directories.push_back(std::move(name));
      continue;
    }
    const std::int64_t crc = paths->int64(3);
    // The commit renames into these paths: only what the unpack itself could write is trusted.
    if (!is_contained_file_path(name) || crc < 0 ||
        crc > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
      return damaged();
    journal.staged.push_back({std::move(name), std::uint64_t(paths->int64(2)), std::uint32_t(crc)});
  }
  return journal;
}

std::expected<void, std::string> write_journal(state::Db& db, const StagedBuild& build) {
  auto head = db.prepare("INSERT OR REPLACE INTO pending_commit(one, version) VALUES (1, ?1)");
  if (!head) return std::unexpected(head.error());
  head->bind(1, build.version);
  if (auto written = state::run(db, *head); !written) return written;
  if (auto emptied = db.exec("DELETE FROM pending_paths"); !emptied) return emptied;
  auto path =
      db.prepare("INSERT INTO pending_paths(directory, name, size, crc32) VALUES (?1, ?2, ?3, ?4)");
  if (!path) return std::unexpected(path.error());
  for (const std::string& directory : build.directories) {
    path->bind(1, std::int64_t(1));
    path->bind(2, directory);
    path->bind(3, std::int64_t(0));
    path->bind(4, std::int64_t(0));
    if (auto written = state::run(db, *path); !written) return written;
  }
  for (const ArchiveFile& file : build.staged) {
    path->bind(1, std::int64_t(0));
    path->bind(2, file.name);
    path->bind(3, std::int64_t(file.size));
    path->bind(4, std::int64_t(file.crc32));
    if (auto written = state::run(db, *path); !written) return written;
  }
  return {};
}

std::expected<void, std::string> clear_journal(InstallDir& dir) {
  state::Db* db = dir.database();
  if (!db) return std::unexpected("the install state database could not be opened");
  auto transaction = state::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto emptied = db->exec("DELETE FROM pending_paths; DELETE FROM pending_commit"); !emptied)
    return emptied;
  return transaction->commit();
}

// Which entry of `intact` stands for each file of `files` (nothing: none). Intact entries in
// the order of the files, as the update finds them, are matched in one pass; any other order by
// name.
std::vector<const ManifestEntry*> match_intact(std::span<const ArchiveFile> files,
                                               std::span<const ManifestEntry> intact) {
  std::vector<const ManifestEntry*> match(files.size(), nullptr);
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size() && next < intact.size(); ++i)
    if (intact[next].entry.name == files[i].name) match[i] = &intact[next++];
  if (next == intact.size()) return match;
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  known.reserve(intact.size());
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto it = known.find(files[i].name);
    match[i] = it == known.end() ? nullptr : it->second;
  }
  return match;
}

// The manifest rows the new build needs, with the identity of each file as it will be in place:
// a staged file keeps its identity when it is renamed, so it is read in the staging folder.
// With `only_changed`, the rows of files in `intact` that stay as they are are left out. Each row
// goes to `put` as it is found, none kept: a build of many files is not held twice.
template <typename Put>
std::expected<void, std::string> put_rows(const InstallDir& dir, const StagedBuild& build,
                                          std::span<const ManifestEntry> intact, bool only_changed,
                                          Put put) {
  Fd staging = open_directory(dir.layout().staging);
  if (!staging) return std::unexpected(last_system_error_text());
  Fd root = open_directory(dir.game());
  const auto known = match_intact(build.files, intact);
  std::unordered_set<std::string_view> staged;
  for (const auto& file : build.staged) staged.insert(file.name);
  for (std::size_t i = 0; i < build.files.size(); ++i) {
    const ArchiveFile& file = build.files[i];
    const auto hashes = build.hashes.empty() ? build.hashes.end() : build.hashes.find(file.name);
    const bool is_staged = !staged.empty() && staged.contains(file.name);
    if (const ManifestEntry* row = known[i]; !is_staged && row && row->entry == file) {
      // Unchanged but for what the build's index says of it.
      const bool rehashed = hashes != build.hashes.end() && row->hashes != hashes->second;
      if (only_changed && !rehashed) continue;
      if (!rehashed) {
        if (auto written = put(*row); !written) return written;
        continue;
      }
      ManifestEntry entry = *row;
      entry.hashes = hashes->second;
      if (auto written = put(entry); !written) return written;
      continue;
    }
    std::optional<struct stat> info;
    if (is_staged)
      info = platform::stat_child(staging.get(), staged_name(file).c_str());
    else if (root)
      info = platform::stat_child(root.get(), file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    ManifestEntry entry{file, std::uint64_t(info->st_size), mtime_ns(*info), info->st_ino, {}};
    if (hashes != build.hashes.end()) entry.hashes = hashes->second;
    if (auto written = put(entry); !written) return written;
  }
  return {};
}

// The names of the manifest's rows for files the build no longer has.
std::expected<std::vector<std::string>, std::string> gone_rows(state::Db& db,
                                                               const StagedBuild& build) {
  std::unordered_set<std::string_view> names;
  names.reserve(build.files.size());
  for (const auto& file : build.files) names.insert(file.name);
  std::vector<std::string> gone;
  auto all = db.prepare("SELECT name FROM files");
  if (!all) return std::unexpected(all.error());
  int step;
  while ((step = all->step()) == SQLITE_ROW)
    if (!names.contains(all->text(0))) gone.emplace_back(all->text(0));
  if (step != SQLITE_DONE) return std::unexpected(db.error());
  return gone;
}

// In one transaction: the manifest rows of the new build and the journal. When the rows describe
// the installed build, only those that change are written.
std::expected<void, std::string> record_commit(InstallDir& dir, const StagedBuild& build,
                                               std::span<const ManifestEntry> intact,
                                               const std::vector<std::string>* gone) {
  auto writing = dir.database_for_writing();
  if (!writing) return std::unexpected(writing.error());
  state::Db* db = *writing;
  const auto stored = rows::stored_version(*db);
  const bool current = stored && dir.version() == stored;
  auto transaction = state::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  auto writer = rows::Writer::prepare(*db);
  if (!writer) return std::unexpected(writer.error());
  if (!current) {
    if (auto emptied = db->exec("DELETE FROM files"); !emptied) return emptied;
  } else {
    std::expected<std::vector<std::string>, std::string> looked_up;
    if (!gone) {
      looked_up = gone_rows(*db, build);
      if (!looked_up) return std::unexpected(looked_up.error());
      gone = &*looked_up;
    }
    for (const auto& name : *gone)
      if (auto removed = writer->remove(name); !removed) return removed;
  }
  if (auto written = put_rows(dir, build, intact, current,
                              [&](const ManifestEntry& entry) { return writer->put(entry); });
      !written)
    return written;
  if (auto set = rows::set_version(*db, build.version); !set) return set;
  if (auto written = write_journal(*db, build); !written) return written;
  return transaction->commit();
}

// Empties and removes the staging folder; what cannot be removed stays for the next commit.
void remove_staging(const InstallDir& install) {
  const std::filesystem::path& dir = install.layout().staging;
  Fd fd = open_directory(dir);
  if (!fd) return;
  platform::for_each_child_typed(fd.get(), [&](const char* name, unsigned char type) {
    if (type != DT_DIR) (void)platform::remove_child(fd.get(), name);
  });
  (void)platform::remove_empty_directory(dir);
}

// The staged files moved into place and the new build recorded; the journal goes last.
std::expected<void, std::string> finish(InstallDir& dir, const Journal& build) {
  Fd staging = open_directory(dir.layout().staging);
  if (!staging) return std::unexpected(last_system_error_text());
  unpack::DirectoryTree tree(dir.game());
  platform::DeferredClose replaced;
  for (const std::string& directory : build.directories)
    if (auto made = tree.open_path(directory); !made) return std::unexpected(made.error());
  for (const ArchiveFile& file : build.staged) {
    const std::string from = staged_name(file);
    // Gone: moved into place by the run that was cut short.
    if (auto there = platform::child_status(staging.get(), from.c_str()); !there) {
      if (there.error().kind == platform::ErrorKind::kMissing) continue;
      return std::unexpected(std::move(there.error().message));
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
  if (auto finished = dir.finish_in_place(build.version); !finished) return finished;
  if (auto cleared = clear_journal(dir); !cleared) return cleared;
  remove_staging(dir);
  return {};
}

}  // namespace

std::string staged_name(const ArchiveFile& file) {
  // FNV-1a of the path: with size and CRC-32 it names one file of one build.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : file.name) hash = (hash ^ c) * 0x100000001b3u;
  char name[64];
  std::snprintf(name, sizeof name, "%016" PRIx64 "-%08" PRIx32 "-%" PRIu64, hash, file.crc32,
                file.size);
  return name;
}

std::expected<void, std::string> InstallDir::commit_staged(const StagedBuild& build,
                                                           std::span<const ManifestEntry> intact,
                                                           const std::vector<std::string>* gone) {
  if (auto recorded = record_commit(*this, build, intact, gone); !recorded) return recorded;
  return finish(*this, Journal{build.version, build.directories, build.staged});
}

std::expected<StagingFolder, std::string> StagingFolder::open(const InstallDir& dir) {
  StagingFolder folder;
  folder.path_ = dir.layout().staging;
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

bool InstallDir::commit_pending() {
  if (platform::exists(layout_.legacy_journal)) return true;
  state::Db* db = database();
  if (!db) return false;
  auto journal = read_journal(*db);
  return !journal || journal->has_value();
}

std::expected<bool, std::string> InstallDir::finish_pending_commit() {
  // Not a journal this launcher can read (an earlier one's, or in a damaged database): the staged
  // files cannot be placed, so the install stays the old build, possibly with some files of the
  // new one; it is no longer known to be either.
  const auto unreadable = [&] {
    (void)forget_manifest();
    remove_staging(*this);
    return true;
  };
  if (platform::exists(layout_.legacy_journal)) return unreadable();
  state::Db* db = database();
  if (!db) {
    if (platform::exists(layout_.state_database) && platform::exists(layout_.staging))
      return unreadable();
    return false;
  }
  auto journal = read_journal(*db);
  if (!journal) return unreadable();
  if (!*journal) return false;
  if (auto done = finish(*this, **journal); !done) return std::unexpected(done.error());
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
