// The two database engines the backend's store runs on (SQLite embedded, PostgreSQL over
// libpq), behind one connection type: statements with $1, $2 ... parameters and nothing
// spliced into their text, rows of integers, text and nulls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cairnlight::devserver::sql {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;
template <class T>
using Result = std::expected<T, std::string>;

// PostgreSQL hands every value back as text; these read either form.
std::int64_t integer(const Value& value);
std::string text(const Value& value);

class Connection {
 public:
  virtual ~Connection() = default;
  // One statement; its parameters bound as $1, $2 ... in order.
  virtual Result<Rows> run(std::string_view statement, const std::vector<Value>& params = {}) = 0;
  // Opens a transaction that writes: SQLite takes its write lock at once, so two writers never
  // meet half-way; PostgreSQL locks the rows a statement names with `for_update()`.
  virtual Result<void> begin_write() = 0;
  virtual const char* for_update() const = 0;
  // A statement that makes concurrent schema migrations wait for each other inside a
  // transaction, or null when begin_write() already does.
  virtual const char* schema_lock() const = 0;
  // Worth retrying the transaction (a deadlock or serialization failure PostgreSQL broke).
  virtual bool retryable(const std::string& error) const = 0;
  // The connection is lost and must not go back to the pool.
  virtual bool broken() const = 0;
};

// "postgresql://..." (or "postgres://...") goes to PostgreSQL, anything else is an SQLite file,
// created readable by its owner only; ":memory:" is a database that dies with its connection.
bool is_postgres_url(std::string_view database);
Result<std::unique_ptr<Connection>> connect(const std::string& database);
Result<std::unique_ptr<Connection>> connect_sqlite(const std::string& path);
Result<std::unique_ptr<Connection>> connect_postgres(const std::string& url);

// The database named for messages and logs: a URL's password replaced by "***".
std::string describe(const std::string& database);

// A few connections shared by the server's workers; a broken one is dropped, a new one made
// on demand. `limit` bounds how many exist at once.
class Pool {
 public:
  Pool(std::string database, std::size_t limit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  using Work = std::function<Result<void>(Connection&)>;

  // Runs `work` on a connection of the pool.
  Result<void> with(const Work& work);

  // Runs `work` inside a write transaction, committed when it succeeds, rolled back when it
  // fails; retried a few times when the engine broke it to settle a conflict (so `work` must
  // start from scratch each time).
  Result<void> transaction(const Work& work);

 private:
  Result<std::unique_ptr<Connection>> take();
  void give_back(std::unique_ptr<Connection> connection);

  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace cairnlight::devserver::sql
