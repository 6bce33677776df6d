/*
 * Lends database connections to one caller at a time and implements the embedded SQLite engine
 * behind them. Pool::with() and Pool::transaction() borrow through take(), which reuses an idle
 * connection or opens one with connect(), and hand it back through give_back(). The prefix of the
 * database string picks the engine. Threads share the idle list and the open count in
 * Pool::Shared, guarded by its mutex; an SQLite connection has no lock of its own and relies on
 * this lending.
 */
#include "sql.hpp"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/regular_file.hpp"

namespace cairnlight::devserver::sql {

std::int64_t integer(const Value& value) {
  if (auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (auto* s = std::get_if<std::string>(&value)) {
    std::int64_t n = 0;
    std::from_chars(s->data(), s->data() + s->size(), n);
    return n;
  }
  return 0;
}

std::string text(const Value& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return {};
}

bool is_postgres_url(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string describe(const std::string& database) {
  if (!is_postgres_url(database)) return database;
  std::string out = database;
  const std::size_t start = out.find("://") + 3;
  const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
  const std::size_t at = out.rfind('@', end);
  if (at != std::string::npos && at > start) {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  for (std::size_t p = out.find("password=", start); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    // Counts only as a parameter name of its own, right after '?' or '&'; the value then runs to
    // the next '&' or the end of the URL.
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
    const std::size_t value = p + 9;
    const std::size_t stop = std::min(out.find('&', value), out.size());
    out.replace(value, stop - value, "***");
  }
  return out;
}

namespace {

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // SQLite refuses to close a connection that still has unfinalized statements, so these go
    // first.
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  Result<Rows> run(std::string_view statement, const std::vector<Value>& params) override {
    auto prepared = prepare(statement);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* s = *prepared;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] is bound to $1.
      const int index = static_cast<int>(i + 1);
      const Value& v = params[i];
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(s, index, *n);
      } else if (auto* t = std::get_if<std::string>(&v)) {
        sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(s, index);
      }
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Row row;
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c)));
            break;
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          default: {
            // Floats and blobs also arrive here and are read as text. The text call comes before
            // sqlite3_column_bytes() because it may convert the value, and the length must be that
            // of the converted form.
            auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            row.emplace_back(
                std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    // The statement stays in the cache, so it is reset and its bindings dropped on success and
    // failure alike; rc still holds the outcome of the last step.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) return std::unexpected(std::string("SQLite: ") + sqlite3_errmsg(db_));
    return rows;
  }

  Result<void> begin_write() override {
    if (auto r = run("BEGIN IMMEDIATE", {}); !r) return std::unexpected(r.error());
    return {};
  }
  const char* for_update() const override { return ""; }
  const char* schema_lock() const override { return nullptr; }
  // Pool::transaction() therefore makes a single attempt on SQLite; waiting for another writer is
  // left to the busy timeout set in connect_sqlite().
  bool retryable(const std::string&) const override { return false; }
  bool broken() const override { return false; }

 private:
  // Returns a statement that the connection owns: callers reset it but never finalize it. Each
  // distinct text is compiled once and kept until the connection closes, so varying values belong
  // in the parameters, not in the text. A text that fails to compile is not cached.
  Result<sqlite3_stmt*> prepare(std::string_view statement) {
    std::string key(statement);
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;
    // "?N" is SQLite's spelling of "$N".
    std::string text = key;
    // Every '$' is changed, wherever it stands, so a statement may use that character only to
    // introduce a parameter.
    for (char& c : text) {
      if (c == '$') c = '?';
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return std::unexpected(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    statements_.emplace(std::move(key), s);
    return s;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

// The store names the database in front of these messages.
Result<std::unique_ptr<Connection>> connect_sqlite(const std::string& path) {
  if (path != ":memory:") {
    // Created here so that it, and the journal files SQLite gives the same mode, are the
    // owner's only: the database holds the password hashes.
    auto created = platform::write_file_once(path, "", 0600);
    if (!created) return std::unexpected("cannot create it: " + created.error());
    if (!*created) {
      auto opened = platform::open_regular_file(path);
      if (!opened) return std::unexpected(opened.error().text);
    }
  }
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection, so two threads must never use one connection
  // at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; it carries the message, which
    // must be copied before the close. Only a failed allocation leaves it null.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open it: " + why);
  }
  // Owns the handle from here on, so the early returns below close it.
  auto connection = std::make_unique<SqliteConnection>(db);
  sqlite3_busy_timeout(db, 10'000);
  // Readers never wait for a writer; a commit is on the disk before it is answered. Switching a
  // new database to WAL needs it to itself, and SQLite does not wait for that (no busy handler):
  // several processes opening it at once take turns here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto mode = connection->run("PRAGMA journal_mode = WAL", {});
    if (mode) break;
    if (mode.error().find("locked") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(mode.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set on every connection, because SQLite keeps the WAL mode in the file but not this setting.
  if (auto r = connection->run("PRAGMA synchronous = FULL", {}); !r) {
    return std::unexpected(r.error());
  }
  return connection;
}

Result<std::unique_ptr<Connection>> connect(const std::string& database) {
  if (is_postgres_url(database)) return connect_postgres(database);
  return connect_sqlite(database);
}

// `open` counts idle connections, lent ones and those still being made, and never exceeds `limit`.
// `database` and `limit` do not change after the constructor, so they can be read without the
// mutex.
struct Pool::Shared {
  std::string database;
  std::size_t limit;
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
};

Pool::Pool(std::string database, std::size_t limit) : shared_(std::make_unique<Shared>()) {
  shared_->database = std::move(database);
  // With a limit of 0, take() would wait forever.
  shared_->limit = std::max<std::size_t>(limit, 1);
}

Pool::~Pool() = default;

Result<std::unique_ptr<Connection>> Pool::take() {
  std::unique_lock lock(shared_->mutex);
  shared_->freed.wait(lock,
                      [&] { return !shared_->idle.empty() || shared_->open < shared_->limit; });
  if (!shared_->idle.empty()) {
    auto connection = std::move(shared_->idle.back());
    shared_->idle.pop_back();
    return connection;
  }
  // The slot is claimed before the mutex is released, so that others cannot pass the limit while
  // this thread connects. With a limit of 2 and one connection lent, `open` becomes 2 and the next
  // caller waits.
  ++shared_->open;
  lock.unlock();
  auto connection = connect(shared_->database);
  if (!connection) {
    // Gives the claimed slot back and wakes one waiter, which would otherwise sleep on although it
    // may now try to connect itself.
    lock.lock();
    --shared_->open;
    shared_->freed.notify_one();
  }
  return connection;
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(shared_->mutex);
  if (connection->broken()) {
    // Frees the slot only; the lost connection is destroyed with the parameter, and a later take()
    // makes a new one.
    --shared_->open;
  } else {
    shared_->idle.push_back(std::move(connection));
  }
  shared_->freed.notify_one();
}

Result<void> Pool::with(const Work& work) {
  auto connection = take();
  if (!connection) return std::unexpected(connection.error());
  // `work` must not call the pool again: with a limit of 1 it would wait for the connection its
  // own thread holds.
  auto result = work(**connection);
  give_back(std::move(*connection));
  return result;
}

Result<void> Pool::transaction(const Work& work) {
  constexpr int kAttempts = 4;
  Result<void> result;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto taken = take();
    if (!taken) return std::unexpected(taken.error());
    Connection& c = **taken;
    result = c.begin_write();
    if (result) {
      result = work(c);
      if (result) {
        if (auto committed = c.run("COMMIT", {}); !committed) {
          result = std::unexpected(committed.error());
        }
      }
      // Also reached when COMMIT fails. The connection must not return to the pool inside an open
      // transaction; the rollback's own result is dropped so that the first error is the one
      // reported.
      if (!result) (void)c.run("ROLLBACK", {});
    }
    // Asked before give_back(), after which `c` may already belong to another thread or be gone.
    const bool again = !result && c.retryable(result.error());
    give_back(std::move(*taken));
    if (!again) break;
  }
  return result;
}

}  // namespace cairnlight::devserver::sql
