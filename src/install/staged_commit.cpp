// The staged commit: the new build's rows and the journal in one transaction, then the rename of
// each staged file into place, the version recorded and the journal cleared; and the run that
// finishes a commit cut short.
#include "install/staging.hpp"

#include <cinttypes>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>

#include "install/install_dir.hpp"
#include "journal.hpp"
#include "manifest_diff.hpp"
#include "manifest_rows.hpp"
#include "platform/deferred_close.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"
#include "state_db.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using platform::open_directory;
using Fd = platform::UniqueFd;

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
      looked_up = diff::gone_rows(*db, build);
      if (!looked_up) return std::unexpected(looked_up.error());
      gone = &*looked_up;
    }
    for (const auto& name : *gone)
      if (auto removed = writer->remove(name); !removed) return removed;
  }
  if (auto written = diff::put_rows(dir, build, intact, current,
                                    [&](const ManifestEntry& entry) { return writer->put(entry); });
      !written)
    return written;
  if (auto set = rows::set_version(*db, build.version); !set) return set;
  if (auto written = journal::write(*db, build); !written) return written;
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

}  // namespace

void remove_chunk_cache(const InstallDir& install) {
  const std::filesystem::path& dir = install.layout().chunk_cache;
  Fd fd = open_directory(dir);
  if (fd) {
    std::vector<std::string> names;
    platform::for_each_child(fd.get(),
                             [&](const char* name, unsigned char) { names.emplace_back(name); });
    for (const std::string& name : names) platform::discard_child(fd.get(), name.c_str());
  }
  (void)platform::remove_empty_directory(dir);
  (void)platform::remove_empty_directory(install.layout().staging);
}

namespace {

// Whether the staged file `name` holds `file`'s bytes: its size and CRC-32, and its SHA-256 when
// one is recorded.
bool holds_file(int staging, const std::string& name, const ArchiveFile& file,
                const std::optional<platform::Sha256Digest>& sha256) {
  Fd fd = platform::open_child_for_reading(staging, name.c_str());
  if (!fd) return false;
  auto info = platform::stat_open(fd.get());
  if (!info || !S_ISREG(info->st_mode) || std::uint64_t(info->st_size) != file.size) return false;
  std::vector<char> buffer(std::size_t(1) << 20);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  platform::Sha256 hasher;
  while (true) {
    const long got = platform::read_some(fd.get(), buffer);
    if (got < 0) return false;
    if (got == 0) break;
    const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                              std::size_t(got));
    crc = zip::crc32(piece, crc);
    if (sha256) hasher.update(piece);
    total += std::uint64_t(got);
  }
  return total == file.size && crc == file.crc32 && (!sha256 || hasher.finish() == *sha256);
}

// The staged files moved into place and the new build recorded; the journal goes last.
// `replayed`: a run that was cut short began the commit, and its staged files are checked first.
std::expected<void, std::string> finish(InstallDir& dir, const journal::Journal& build,
                                        bool replayed) {
  Fd staging = open_directory(dir.layout().staging);
  if (!staging) return std::unexpected(last_system_error_text());
  if (replayed) {
    // What the disk kept of them after a power cut (or a disk's fault) is checked against the
    // journal and the new rows before any is renamed: a file that fails is never installed. The
    // commit is then given up: the install is marked unfinished and unknown, and the next update
    // fetches whatever differs.
    std::optional<ManifestReader> rows;
    if (state::Db* db = dir.database()) rows.emplace(*db, build.version);
    bool intact = true;
    for (const ArchiveFile& file : build.staged) {
      const std::string from = staged_name(file);
      if (auto there = platform::child_status(staging.get(), from.c_str()); !there) {
        if (there.error().kind == platform::ErrorKind::kMissing) continue;
        return std::unexpected(std::move(there.error().message));
      }
      std::optional<platform::Sha256Digest> sha256;
      if (rows)
        if (auto row = rows->find(file.name); row && row->hashes) sha256 = row->hashes->sha256;
      if (!holds_file(staging.get(), from, file, sha256)) {
        intact = false;
        break;
      }
    }
    if (!intact) {
      rows.reset();
      staging.reset();
      if (auto marked = dir.begin_in_place(build.version); !marked) return marked;
      remove_staging(dir);
      return {};
    }
  }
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
  if (auto cleared = journal::clear(dir); !cleared) return cleared;
  remove_staging(dir);
  remove_chunk_cache(dir);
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
  // Every file the journal names, staged or written in place, is on the disk before it.
  if (auto flushed = flush_to_disk(); !flushed) return flushed;
  if (auto recorded = record_commit(*this, build, intact, gone); !recorded) return recorded;
  return finish(*this, journal::Journal{build.version, build.directories, build.staged}, false);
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
  // Read through: a run cut short by a power cut may have left a file of the right size whose
  // bytes never reached the disk.
  return holds_file(fd_.get(), staged_name(file), file, std::nullopt);
}

bool InstallDir::commit_pending() {
  if (platform::exists(layout_.legacy_journal)) return true;
  state::Db* db = database();
  // Held by another program, or not readable for now: a commit may be pending.
  if (!db) return database_busy() || !database_unreadable().empty();
  auto journal = journal::read(*db);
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
    // Held by another program: its journal may well be readable once that one lets go.
    if (database_busy()) return std::unexpected(std::string(state::kBusyMessage));
    if (!database_unreadable().empty())
      return std::unexpected(
          state::unreadable_message(layout_.state_database, database_unreadable()));
    if (platform::exists(layout_.state_database) && platform::exists(layout_.staging))
      return unreadable();
    return false;
  }
  auto journal = journal::read(*db);
  if (!journal) return unreadable();
  if (!*journal) return false;
  if (auto done = finish(*this, **journal, true); !done) return std::unexpected(done.error());
  return true;
}

}  // namespace cairnlight::install
