// The install state database (install_state.sqlite beside the install directory): thin owners of
// an SQLite connection and its statements, and the opening rules every user of the file shares.
//
// Schema (application_id kApplicationId, user_version kSchemaVersion):
//   install(one = 1, version)          the version the rows of `files` describe; NULL: none
//   files(seq, name UNIQUE, size, crc32, file_size, mtime_ns, inode, sha256, chunks)
//                                      a row per installed file in build order; 64-bit unsigned
//                                      values stored bit for bit; sha256 a 32-byte BLOB and
//                                      chunks a BLOB of 36-byte records (hash, size as 4 bytes
//                                      little-endian), both NULL when the build had no index
//   pending_commit(one = 1, version)   a staged commit that began and did not end...
//   pending_paths(seq, directory, name, size, crc32)
//                                      ...and what it creates (directories) and moves into place
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "install/install_dir.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace cairnlight::install::state {

inline constexpr std::int64_t kApplicationId = 0x436c5374;  // "ClSt"
inline constexpr std::int64_t kSchemaVersion = 1;

// A database another program holds is busy, never damaged (see set_state_busy_wait).
inline constexpr std::string_view kBusyMessage = kStateBusyMessage;

class Statement;

// The message for a database that could not be read at all (`why`: SQLite's words).
std::string unreadable_message(const std::filesystem::path& file, const std::string& why);

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Db& operator=(Db&& other) noexcept;

  // The database at `file` when it is one of ours: a regular file (a link or anything else at the
  // path is not opened), with our schema. Nothing when it is missing, damaged or foreign, or when
  // another program held it locked past the wait (see set_busy_wait); `busy` then tells which,
  // and `unreadable` holds SQLite's message when it could not be read at all (an I/O error, a
  // permission) and so is not known to be damaged.
  static std::optional<Db> open_existing(const std::filesystem::path& file, bool* busy = nullptr,
                                         std::string* unreadable = nullptr);
  // open_existing, or else a new empty database at `file` in place of one missing, damaged or
  // foreign; never in place of one another program holds (kBusyMessage) or one that could not be
  // read (an error naming the file).
  static std::expected<Db, std::string> open_for_writing(const std::filesystem::path& file);

  std::expected<void, std::string> exec(const char* sql);
  std::expected<Statement, std::string> prepare(const char* sql);
  // The database's message for the last failure.
  std::string error() const;
  sqlite3* get() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Db& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  std::expected<void, std::string> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;

  // Parameters count from 1; text and blobs are copied.
  void bind(int at, std::int64_t value);
  void bind(int at, std::string_view text);
  void bind_blob(int at, std::span<const std::uint8_t> bytes);
  void bind_null(int at);
  // SQLITE_ROW, SQLITE_DONE or the failure's code.
  int step();
  // Ready to run again, with the bindings cleared.
  void reset();

  // Columns count from 0.
  std::int64_t int64(int column) const;
  std::string_view text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;
  bool is_null(int column) const;
  int type(int column) const;

 private:
  friend class Db;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `statement` to its end; the database's message when it fails.
std::expected<void, std::string> run(Db& db, Statement& statement);

// Removes the database at `file` with its journals; none there is success.
std::expected<void, std::string> remove_database(const std::filesystem::path& file);

}  // namespace cairnlight::install::state
