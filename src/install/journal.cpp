/*
 * Stores a pending commit in the state database and reads it back: one pending_commit row holds
 * the version, and pending_paths holds the directories and staged files in order. The version row
 * is what marks a commit as pending, so read looks there first. Paths read back are checked again
 * before they are handed out, and clear empties both tables in one transaction.
 */
#include "journal.hpp"

#include <cstdint>
#include <limits>

#include <sqlite3.h>

#include "install/manifest.hpp"
#include "unpack.hpp"

namespace cairnlight::install::journal {

// There are three outcomes: an empty optional when no commit is pending, a Journal when one is,
// and an error when a query cannot be prepared or a row is refused. One bad path rejects the whole
// journal, so a caller never gets a partial list.
std::expected<std::optional<Journal>, std::string> read(state::Db& db) {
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
    // Kept at 64 bits so that the range check comes before narrowing: 4294967296 would otherwise
    // become a CRC of 0.
    const std::int64_t crc = paths->int64(3);
    // The commit renames into these paths: only what the unpack itself could write is trusted.
    if (!is_contained_file_path(name) || crc < 0 ||
        crc > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
      return damaged();
    journal.staged.push_back({std::move(name), std::uint64_t(paths->int64(2)), std::uint32_t(crc)});
  }
  return journal;
}

// Opens no transaction, so the caller must hold one: otherwise each statement commits on its own,
// and a failure midway leaves a partial journal.
std::expected<void, std::string> write(state::Db& db, const StagedBuild& build) {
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
    // Directories have no size or CRC; read skips both columns when the directory flag is set.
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

std::expected<void, std::string> clear(InstallDir& dir) {
  state::Db* db = dir.database();
  if (!db) return std::unexpected("the install state database could not be opened");
  auto transaction = state::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto emptied = db->exec("DELETE FROM pending_paths; DELETE FROM pending_commit"); !emptied)
    return emptied;
  return transaction->commit();
}

}  // namespace cairnlight::install::journal
