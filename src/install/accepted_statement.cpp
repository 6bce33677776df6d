/*
 * Stores and looks up accepted statements in the install's state database. Both lookups share one
 * helper that runs a query and turns its first row into a struct, giving nothing when there is no
 * usable row. Recording creates the table if needed, prunes old versions and writes the new row,
 * all inside a single transaction that takes effect at the final commit.
 */
#include "install/accepted_statement.hpp"

#include <sqlite3.h>

#include "state_db.hpp"

namespace cairnlight::install {

namespace {

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS accepted_statements(version TEXT PRIMARY KEY,"
    " sequence INTEGER NOT NULL, key_id TEXT NOT NULL, statement BLOB NOT NULL,"
    " signature BLOB NOT NULL);";

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Columns are read by position, so each query passed in must select version, sequence, key_id,
// statement and signature in that order.
std::optional<AcceptedStatementRow> select_one(InstallDir& dir, const char* sql,
                                               std::optional<std::string_view> version) {
  state::Db* db = dir.database();
  if (!db) return std::nullopt;
  // A database made before the first statement has no table: no row.
  auto statement = db->prepare(sql);
  if (!statement) return std::nullopt;
  if (version) statement->bind(1, *version);
  if (statement->step() != SQLITE_ROW) return std::nullopt;
  // Sequences start at 1 here. Turning away lower values also protects the unsigned cast below,
  // where -1 would become 18446744073709551615 and pass for the highest sequence.
  if (statement->int64(1) < 1) return std::nullopt;
  return AcceptedStatementRow{
      std::string(statement->text(0)), static_cast<std::uint64_t>(statement->int64(1)),
      std::string(statement->text(2)), as_text(statement->blob(3)), as_text(statement->blob(4))};
}

}  // namespace

std::optional<AcceptedStatementRow> accepted_statement(InstallDir& dir, std::string_view version) {
  return select_one(dir,
                    "SELECT version, sequence, key_id, statement, signature FROM "
                    "accepted_statements WHERE version = ?1",
                    version);
}

std::optional<AcceptedStatementRow> highest_accepted_statement(InstallDir& dir) {
  return select_one(dir,
                    "SELECT version, sequence, key_id, statement, signature FROM "
                    "accepted_statements ORDER BY sequence DESC LIMIT 1",
                    std::nullopt);
}

std::expected<void, std::string> record_accepted_statement(InstallDir& dir,
                                                           const AcceptedStatementRow& row,
                                                           std::string_view keep) {
  auto db = dir.database_for_writing();
  if (!db) return std::unexpected(db.error());
  auto transaction = state::Transaction::begin(**db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto made = (*db)->exec(kTable); !made) return made;
  // With 1.1 and 1.2 stored, recording 1.3 while keeping 1.2 deletes 1.1. When `keep` equals the
  // row's own version, only that version is left.
  auto drop = (*db)->prepare("DELETE FROM accepted_statements WHERE version NOT IN (?1, ?2)");
  if (!drop) return std::unexpected(drop.error());
  drop->bind(1, row.version);
  drop->bind(2, keep);
  if (auto done = state::run(**db, *drop); !done) return done;
  // The version is the primary key, so a row already stored for it is replaced instead of failing
  // the insert.
  auto insert = (*db)->prepare(
      "INSERT OR REPLACE INTO accepted_statements(version, sequence, key_id, statement, signature)"
      " VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, row.version);
  insert->bind(2, static_cast<std::int64_t>(row.sequence));
  insert->bind(3, row.key_id);
  // Bound as blobs so that the raw bytes, zeros included, come back exactly as they were checked.
  insert->bind_blob(4, as_bytes(row.statement));
  insert->bind_blob(5, as_bytes(row.signature));
  if (auto done = state::run(**db, *insert); !done) return done;
  return transaction->commit();
}

}  // namespace cairnlight::install
