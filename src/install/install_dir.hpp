// The owner of an install for the length of a command: where each of its parts lies, the update
// lock, the one connection to its state database, the version record and the unfinished mark
// (read once, kept current by its own writes), and the install's named state with one function
// behind each move between states.
//
//   empty           nothing recorded, nothing marked
//   installed       a version recorded, the manifest written for it
//   unfinished      an in-place install (whole archive, or a first install by ranges) was cut
//                   short: the mark names the build it was writing
//   commit pending  a staged commit's journal names files still to move into place
//   unknown         a version recorded but no manifest for it: checked byte by byte
//
// Opening for an update takes the update lock and finishes what a cut run left (the pending
// commit, leftover part files, the manifest of earlier launchers); opening to read does so only
// when no update holds the lock. Nothing below the owner takes the install directory as a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front_end.hpp"
#include "install/manifest.hpp"
#include "platform/lock.hpp"

namespace cairnlight::install {

namespace state {
class Db;
}

inline constexpr std::string_view kUnfinishedFileName = "unfinished_update.json";
inline constexpr std::string_view kStagingDirName = "update_staging";
// Below the staging folder: the chunks fetched so far, so that a resumed update fetches only the
// missing ones. Removed after the commit.
inline constexpr std::string_view kChunkCacheDirName = "chunks";
inline constexpr std::string_view kUpdateLockFileName = "update.lock";
// The journal of a staged commit as earlier launchers wrote it, in the staging folder.
inline constexpr std::string_view kLegacyJournalFileName = "commit.json";

// A state database another program holds (a transaction of its own, an open sqlite3 shell) is
// busy, never damaged: it is waited for, a bounded while, and never replaced or removed. After the
// wait this is the failure.
inline constexpr std::string_view kStateBusyMessage =
    "another program is using the install state (install_state.sqlite); close it and try again";
// What a front end tells the player during such a wait.
inline constexpr std::string_view kWaitingForStateMessage =
    "waiting for another program using the install state\u2026";
// The wait: `notice` runs once a wait has lasted a second, and a wait gives up after `limit`.
// Process-wide; by default no notice and 20 s.
void set_state_busy_wait(std::function<void()> notice,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Every file and folder of an install, from the data directory; the one place that says where.
struct Layout {
  std::filesystem::path data_dir;
  std::filesystem::path game;             // the build's files
  std::filesystem::path version_record;   // in game/, as the game may read it
  std::filesystem::path unfinished_mark;  // beside game/, where no build can write
  std::filesystem::path state_database;   // the manifest and the pending-commit journal
  std::filesystem::path staging;          // checked files waiting for a commit
  std::filesystem::path chunk_cache;      // chunks fetched for files still to build
  std::filesystem::path update_lock;
  std::filesystem::path legacy_manifest;  // earlier launchers' JSON manifest, taken over once
  std::filesystem::path legacy_journal;   // earlier launchers' commit journal

  static Layout of_game_folder(const std::filesystem::path& game);
};

// The lock held for a whole update, across every launcher process of the user.
class UpdateLock {
 public:
  // Nothing when another process holds it.
  static std::expected<std::optional<UpdateLock>, std::string> try_take(const Layout& layout);

 private:
  explicit UpdateLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

enum class InstallState { kEmpty, kInstalled, kUnfinished, kCommitPending, kUnknown };

// A staged build, as a commit moves it into place.
struct StagedBuild {
  std::string version;
  std::vector<ArchiveFile> staged;       // files in the staging folder, to move into place
  std::vector<std::string> directories;  // the build's directory entries, contained
  std::vector<ArchiveFile> files;        // every file of the build, for the manifest
  // What the build's index says of its files, by name, when it came with one: kept in the
  // manifest.
  std::unordered_map<std::string, FileHashes> hashes;
};

class ManifestReader;

class InstallDir {
 public:
  enum class Access {
    kUpdate,         // takes the update lock ("an update is already in progress"), recovers
    kRead,           // recovers unless an update holds the lock; a failure is left for later
    kReadRecovered,  // as kRead, but a failure to recover fails the opening
    kInspect,        // as it lies: no lock, nothing recovered
  };

  // The install whose build lies in `install_dir` (the data directory's "game" folder).
  static std::expected<InstallDir, std::string> open(const std::filesystem::path& install_dir,
                                                     Access access);
  // The install of the front end's data directory; `create` makes the game folder first.
  static std::expected<InstallDir, std::string> open(const FrontEnd& app, Access access,
                                                     bool create);

  ~InstallDir();
  InstallDir(InstallDir&&) noexcept;
  InstallDir& operator=(InstallDir&&) noexcept;

  // For a command that reads first and then updates (`cairnlight update`): takes the update lock
  // as opening for an update does, and recovers. What another process changed since the opening
  // (the records, the database) is read anew.
  std::expected<void, std::string> lock_for_update();

  const Layout& layout() const { return layout_; }
  const std::filesystem::path& game() const { return layout_.game; }
  bool holds_update_lock() const { return lock_.has_value(); }

  // The recorded version; nothing when there is no usable record.
  const std::optional<std::string>& version() const { return version_; }
  // The version of an in-place install that began and did not finish ("a new build" when the
  // mark cannot be read).
  const std::optional<std::string>& unfinished() const { return unfinished_; }
  // Whether a staged commit began and did not end (its journal is there, or cannot be read).
  bool commit_pending();
  InstallState state();

  // The manifest of the recorded version, open for reading what a caller needs; nothing when the
  // install is unknown. Reads through the owner's connection.
  std::optional<ManifestReader> manifest();
  // The whole manifest of the recorded version, or nothing (as manifest()).
  std::optional<InstallManifest> current_manifest();
  // The manifest whatever version it names; nothing when missing or damaged.
  std::optional<InstallManifest> stored_manifest();

  // ---- Moves between states ----

  // empty / installed / unknown -> unfinished: marks the install and forgets the manifest.
  std::expected<void, std::string> begin_in_place(const std::string& version);
  // unfinished -> installed: puts every file written on the disk, then records the version and
  // clears the mark.
  std::expected<void, std::string> finish_in_place(const std::string& version);
  // installed / unknown / unfinished -> commit pending -> installed: writes the journal with the
  // new build's manifest rows (when the manifest describes the installed build, only the rows
  // that change), moves the staged files into place, records the version and clears the journal
  // and the mark. `intact`: entries of the manifest found in place (in the order of `build.files`
  // they are matched without a lookup). `gone`: the manifest's files the build no longer has,
  // when the caller read them; nothing: the commit looks them up. A failure before the journal is
  // written changes nothing; after it, the next opening for an update completes the commit.
  std::expected<void, std::string> commit_staged(const StagedBuild& build,
                                                 std::span<const ManifestEntry> intact = {},
                                                 const std::vector<std::string>* gone = nullptr);
  // commit pending -> installed (or unknown when the journal cannot be read). True when there was
  // a commit to finish. The caller holds the update lock.
  std::expected<bool, std::string> finish_pending_commit();
  // installed -> unknown: removes the manifest (and a JSON one an earlier launcher left).
  std::expected<void, std::string> forget_manifest();
  // unknown -> installed: reads the identity of each installed file of `files` and writes the
  // manifest for `version`. Files found in `intact` keep the identity given there.
  std::expected<void, std::string> record_files(const std::string& version,
                                                std::span<const ArchiveFile> files,
                                                std::span<const ManifestEntry> intact = {});
  // Replaces the manifest's rows and version in one transaction.
  std::expected<void, std::string> write_manifest(const InstallManifest& manifest);
  // Replaces the version record.
  std::expected<void, std::string> record_version(const std::string& version);
  // Puts everything written to the install's file system on the disk, names included: the bytes
  // first, then the record that names them (a journal, a version), so that a power cut never
  // leaves a record naming files the disk does not have. One flush of the file system: a flush of
  // each file costs a journal commit of its own.
  std::expected<void, std::string> flush_to_disk();
  // Takes over the JSON manifest an earlier launcher left when there is no database yet, then
  // removes it (a damaged one all the same).
  void import_legacy_manifest();
  // Removes the temporary files that an unpack killed on its way left in the install.
  void remove_leftover_parts();

  // The owner's connection to the state database for the installer's own files: the existing
  // database (opened once; nothing when missing, damaged or foreign), or one for writing (a new
  // empty one in place of whatever lay there).
  state::Db* database();
  // Whether database() found the database held by another program past the wait (then it is
  // neither missing nor damaged, and nothing may be decided from its absence).
  bool database_busy() const { return db_busy_; }
  // Why database() could not read the database at all (an I/O error, a permission), which says
  // nothing of its state either; empty when it opened, was missing, damaged or busy.
  const std::string& database_unreadable() const { return db_unreadable_; }
  std::expected<state::Db*, std::string> database_for_writing();

 private:
  explicit InstallDir(Layout layout);
  std::expected<void, std::string> recover();
  void read_records();
  void close_database();

  // What a file was when it was read, to tell whether another process replaced it since.
  struct Seen {
    bool present = false;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const Seen&) const = default;
  };
  static Seen seen(const std::filesystem::path& file);

  Layout layout_;
  std::optional<UpdateLock> lock_;
  std::unique_ptr<state::Db> db_;
  bool db_tried_ = false;  // open_existing was asked (or the file is known gone)
  bool db_busy_ = false;   // and another program held it past the wait
  std::string db_unreadable_;
  std::optional<std::string> version_;
  std::optional<std::string> unfinished_;
  Seen version_seen_, unfinished_seen_, db_seen_;
};

// The manifest of the recorded version, read through the owner's connection: one entry by name,
// or every entry in one pass. Lives no longer than its owner.
class ManifestReader {
 public:
  ManifestReader(state::Db& db, std::string version);
  ~ManifestReader();
  ManifestReader(ManifestReader&&) noexcept;
  ManifestReader& operator=(ManifestReader&&) noexcept;

  const std::string& version() const { return version_; }
  // The entry named `name`; nothing when there is none or it cannot be read.
  std::optional<ManifestEntry> find(std::string_view name);
  // How many files the manifest lists, to make room for them; 0 when it cannot be read.
  std::size_t count();
  // Calls `visit` with each entry in manifest order. False when the manifest cannot be read to
  // its end or holds an entry that is not ours: the install is then unknown.
  bool for_each(const std::function<void(ManifestEntry&)>& visit);

 private:
  struct Lookup;
  state::Db* db_;
  std::string version_;
  std::unique_ptr<Lookup> by_name_;
};

}  // namespace cairnlight::install
