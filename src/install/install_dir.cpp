// Opening the install: its layout, the update lock, the records read once, the one connection to
// the state database, and the moves between states that touch only the records.
#include "install/install_dir.hpp"

#include <sqlite3.h>

#include "file_identity.hpp"
#include "install/install.hpp"
#include "manifest_rows.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "state_db.hpp"

namespace cairnlight::install {

using platform::last_system_error_text;

// For /data/game the version record is /data/game/installed_version.json and the unfinished mark
// /data/unfinished_update.json. The path must not end in a separator: parent_path() of
// "/data/game/" is /data/game, which would put the mark, database and lock inside the game folder.
Layout Layout::of_game_folder(const std::filesystem::path& game) {
  Layout layout;
  layout.data_dir = game.parent_path();
  layout.game = game;
  layout.version_record = game / kVersionFileName;
  layout.unfinished_mark = layout.data_dir / kUnfinishedFileName;
  layout.state_database = layout.data_dir / kStateDatabaseFileName;
  layout.staging = layout.data_dir / kStagingDirName;
  layout.chunk_cache = layout.staging / kChunkCacheDirName;
  layout.update_lock = layout.data_dir / kUpdateLockFileName;
  layout.legacy_manifest = layout.data_dir / kLegacyManifestFileName;
  layout.legacy_journal = layout.staging / kLegacyJournalFileName;
  return layout;
}

// Has three outcomes: an error when the lock could not be tried, an empty optional when someone
// else holds it, and otherwise the lock. Callers must check both layers.
std::expected<std::optional<UpdateLock>, std::string> UpdateLock::try_take(const Layout& layout) {
  // Two runs would write the same archive and the same install directory.
  auto lock = platform::FileLock::try_acquire(layout.update_lock);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::nullopt;
  return UpdateLock(std::move(**lock));
}

InstallDir::InstallDir(Layout layout) : layout_(std::move(layout)) {}
// The destructor and the moves are defined here because destroying db_ needs the full state::Db
// type, which state_db.hpp brings in.
InstallDir::~InstallDir() = default;
InstallDir::InstallDir(InstallDir&&) noexcept = default;
InstallDir& InstallDir::operator=(InstallDir&&) noexcept = default;

// kInspect takes no lock and therefore never recovers anything. kRead tries the lock but opens the
// install without it when it is held or cannot be tried. kUpdate fails in both cases.
std::expected<InstallDir, std::string> InstallDir::open(const std::filesystem::path& install_dir,
                                                        Access access) {
  InstallDir dir(Layout::of_game_folder(install_dir));
  std::optional<UpdateLock> lock;
  if (access != Access::kInspect) {
    auto taken = UpdateLock::try_take(dir.layout_);
    if (!taken) {
      if (access != Access::kRead) return std::unexpected(taken.error());
    } else if (!*taken) {
      if (access == Access::kUpdate) return std::unexpected("an update is already in progress");
    } else {
      lock = std::move(*taken);
    }
  }
  // Read after the lock is tried, so that a run holding it sees records no other lock holder can
  // change before recover().
  dir.read_records();
  if (lock) {
    auto recovered = dir.recover();
    if (!recovered && access != Access::kRead) return std::unexpected(recovered.error());
    // A reader held the lock only to recover; an update keeps it to the end.
    if (access == Access::kUpdate) dir.lock_ = std::move(lock);
  }
  return dir;
}

// A cheap stamp of inode, time and size, compared later to notice that another process replaced
// the file. A file that cannot be examined gives the empty stamp, so appearing and vanishing count
// as changes too.
InstallDir::Seen InstallDir::seen(const std::filesystem::path& file) {
  auto info = platform::stat_path(file);
  if (!info) return {};
  return {true, std::uint64_t(info->st_ino), mtime_ns(*info), std::uint64_t(info->st_size)};
}

void InstallDir::read_records() {
  // The stamp is taken before the content. If the file is replaced in between, the old stamp stays
  // and lock_for_update reads the record again; the other order could pair old content with a new
  // stamp.
  version_seen_ = seen(layout_.version_record);
  version_ = version_seen_.present ? read_version_record(layout_.version_record) : std::nullopt;
  unfinished_seen_ = seen(layout_.unfinished_mark);
  unfinished_.reset();
  if (unfinished_seen_.present)
    // Whatever lies there says an update did not finish; its version is only for the message.
    unfinished_ = read_version_record(layout_.unfinished_mark).value_or("a new build");
}

// Turns an install opened without the lock into one that may be updated; a second call does
// nothing. Whatever was read before the lock is checked against the files again, since it may be
// stale.
std::expected<void, std::string> InstallDir::lock_for_update() {
  if (lock_) return {};
  auto taken = UpdateLock::try_take(layout_);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected("an update is already in progress");
  // Another process may have changed the install between the opening and the lock.
  if (seen(layout_.version_record) != version_seen_ ||
      seen(layout_.unfinished_mark) != unfinished_seen_)
    read_records();
  // A database found missing earlier has the empty stamp, so one created since is noticed as well.
  // Closing also resets db_tried_, which lets database() open the file anew.
  if (db_tried_ && seen(layout_.state_database) != db_seen_) close_database();
  if (auto recovered = recover(); !recovered) return recovered;
  // Kept only after recovery succeeds: after a failure lock_ is still empty, and the next call
  // goes through all the steps again.
  lock_ = std::move(*taken);
  return {};
}

std::expected<InstallDir, std::string> InstallDir::open(const FrontEnd& app, Access access,
                                                        bool create) {
  if (create) {
    auto dir = game_install_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return open(*dir, access);
  }
  // Without `create` the path is only joined, so the game folder may not exist.
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return open(*data_dir / kInstallDirName, access);
}

// The order of the checks matters: a pending commit or an unfinished mark outranks a readable
// version record, because the files may then belong to two builds. With version 1.4 recorded but
// rows stored for 1.3, manifest() gives nothing and the state is kUnknown.
InstallState InstallDir::state() {
  if (commit_pending()) return InstallState::kCommitPending;
  if (unfinished_) return InstallState::kUnfinished;
  if (!version_) return InstallState::kEmpty;
  return manifest() ? InstallState::kInstalled : InstallState::kUnknown;
}

// Opens the database at most once: a failure is remembered in db_tried_, and later calls return
// null without trying again until close_database().
state::Db* InstallDir::database() {
  if (!db_ && !db_tried_) {
    db_tried_ = true;
    db_seen_ = seen(layout_.state_database);
    if (auto db = state::Db::open_existing(layout_.state_database, &db_busy_, &db_unreadable_))
      db_ = std::make_unique<state::Db>(std::move(*db));
  }
  return db_.get();
}

// Tries even when database() failed before. The stamp is taken after opening here, so that it
// covers whatever the opening did to the file.
std::expected<state::Db*, std::string> InstallDir::database_for_writing() {
  if (db_) return db_.get();
  auto db = state::Db::open_for_writing(layout_.state_database);
  if (!db) return std::unexpected(db.error());
  db_ = std::make_unique<state::Db>(std::move(*db));
  db_tried_ = true;
  db_seen_ = seen(layout_.state_database);
  return db_.get();
}

// Pointers from database() and every ManifestReader made from this connection dangle afterwards.
void InstallDir::close_database() {
  db_.reset();
  db_tried_ = false;
  db_busy_ = false;
  db_unreadable_.clear();
}

// Rows are offered only when their version equals the recorded one; with no recorded version there
// is no manifest. The reader borrows the connection, so it must not outlive it.
std::optional<ManifestReader> InstallDir::manifest() {
  state::Db* db = database();
  if (!db) return std::nullopt;
  auto stored = rows::stored_version(*db);
  if (!stored || version_ != stored) return std::nullopt;
  return ManifestReader(*db, std::move(*stored));
}

// Loads the whole manifest into memory. If reading the rows fails, what was gathered is dropped,
// so a partial list is never returned.
std::optional<InstallManifest> InstallDir::current_manifest() {
  auto reader = manifest();
  if (!reader) return std::nullopt;
  InstallManifest manifest;
  manifest.version = reader->version();
  manifest.entries.reserve(reader->count());
  if (!reader->for_each([&](ManifestEntry& entry) { manifest.entries.push_back(entry); }))
    return std::nullopt;
  return manifest;
}

// Unlike current_manifest, this does not compare with version_: the rows may describe another
// build than the recorded one.
std::optional<InstallManifest> InstallDir::stored_manifest() {
  state::Db* db = database();
  if (!db) return std::nullopt;
  auto version = rows::stored_version(*db);
  if (!version) return std::nullopt;
  InstallManifest manifest;
  manifest.version = std::move(*version);
  if (!rows::for_each(*db, [&](ManifestEntry& entry) { manifest.entries.push_back(entry); }))
    return std::nullopt;
  return manifest;
}

std::expected<void, std::string> InstallDir::record_version(const std::string& version) {
  if (auto written = write_version_record(layout_.version_record, version); !written)
    return written;
  version_ = version;
  // A fresh stamp keeps lock_for_update from taking this write for another process's change.
  version_seen_ = seen(layout_.version_record);
  return {};
}

std::expected<void, std::string> InstallDir::forget_manifest() {
  // Closed before the removal, or the connection would go on using a deleted file. If the removal
  // fails, db_tried_ is left false and database() may open the file again.
  close_database();
  if (auto removed = state::remove_database(layout_.state_database); !removed) return removed;
  db_tried_ = true;  // known to be gone
  db_seen_ = {};
  return platform::remove_file(layout_.legacy_manifest);
}

// Rows and version go into one transaction, and the commit is reached only when both were written,
// so rows never get stored under another build's version.
std::expected<void, std::string> InstallDir::write_manifest(const InstallManifest& manifest) {
  auto db = database_for_writing();
  if (!db) return std::unexpected(db.error());
  auto transaction = state::Transaction::begin(**db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = rows::replace_all(**db, manifest.entries); !written) return written;
  if (auto set = rows::set_version(**db, manifest.version); !set) return set;
  return transaction->commit();
}

// Builds the manifest from files already in place. With a, b and c in the build and an intact
// entry for a alone, a's entry is copied while b and c are examined on disk. One missing file
// fails the call before anything is written.
std::expected<void, std::string> InstallDir::record_files(const std::string& version,
                                                          std::span<const ArchiveFile> files,
                                                          std::span<const ManifestEntry> intact) {
  platform::UniqueFd dir = platform::open_directory(layout_.game);
  if (!dir) return std::unexpected(last_system_error_text());
  const int root = dir.get();
  // The keys are views into the names held by `intact`, which must stay unchanged during the call.
  // Of two entries with the same name the first is used.
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  InstallManifest manifest;
  manifest.version = version;
  manifest.entries.reserve(files.size());
  for (const auto& file : files) {
    // The name alone is not enough: the archive's description must match too, or a file changed by
    // the new build would keep its old entry.
    if (auto it = known.find(file.name); it != known.end() && it->second->entry == file) {
      manifest.entries.push_back(*it->second);
      continue;
    }
    auto info = platform::stat_child(root, file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    manifest.entries.push_back(
        ManifestEntry{file, std::uint64_t(info->st_size), mtime_ns(*info), info->st_ino, {}});
  }
  return write_manifest(manifest);
}

struct ManifestReader::Lookup {
  std::optional<state::Statement> by_name;
};

ManifestReader::ManifestReader(state::Db& db, std::string version)
    : db_(&db), version_(std::move(version)), by_name_(std::make_unique<Lookup>()) {}
ManifestReader::~ManifestReader() = default;
ManifestReader::ManifestReader(ManifestReader&&) noexcept = default;
ManifestReader& ManifestReader::operator=(ManifestReader&&) noexcept = default;

// The statement is prepared on the first call and reused by later ones. Failing to prepare it
// looks the same as an absent name, and the next call tries again.
std::optional<ManifestEntry> ManifestReader::find(std::string_view name) {
  if (!by_name_->by_name) {
    auto prepared = rows::prepare_lookup(*db_);
    if (!prepared) return std::nullopt;
    by_name_->by_name = std::move(*prepared);
  }
  return rows::find(*by_name_->by_name, name);
}

// Nothing is cached: each call asks the database, so the connection must still be open.
std::size_t ManifestReader::count() {
  return rows::count(*db_);
}

bool ManifestReader::for_each(const std::function<void(ManifestEntry&)>& visit) {
  return rows::for_each(*db_, visit);
}

}  // namespace cairnlight::install
