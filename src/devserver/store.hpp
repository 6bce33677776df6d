// The backend's state in one database, shared by every instance that names it: accounts with
// their credential generation, sign-in throttle counters and refresh-token families. SQLite for
// one machine, PostgreSQL for several (sql.hpp); the schema is migrated on open, its version
// kept in the database.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql.hpp"

namespace cairnlight::devserver {

struct Account {
  std::string name;
  std::string password_hash;  // Argon2id
  // Changes with every password set: tokens name the one they were issued under.
  std::int64_t generation = 0;
};

// One throttle counter; a row with nothing in it is not kept.
struct ThrottleRow {
  std::string key;
  std::int64_t failures = 0;
  std::int64_t last_failure_ms = 0;
  std::int64_t paused_until_ms = 0;
  std::int64_t known_until_ms = 0;  // an address that signed in to the name, trusted until then
  bool empty() const { return failures == 0 && paused_until_ms == 0 && known_until_ms == 0; }
};

// What a refresh token may do.
enum class Rotation { kRotated, kReused, kRefused };

class Store {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  // Opens (creating and migrating when needed) the database: a postgresql:// URL or an SQLite
  // file path. `connections` bounds the connections this process holds.
  static Result<std::unique_ptr<Store>> open(const std::string& database,
                                             std::size_t connections = 8);

  // The database as messages name it (no password).
  const std::string& name() const { return name_; }

  // Moves the accounts of a JSON accounts file (name to Argon2id hash) into the database, once
  // per file: later calls leave the file unread. Accounts already in the database are kept. A
  // missing file is an error only when `required`. The number of accounts moved.
  Result<int> take_over_accounts_file(const std::string& path, bool required);

  Result<std::optional<Account>> find_account(std::string_view name);
  Result<std::vector<std::string>> account_names();
  // Adds or replaces an account under a new generation, which it returns.
  Result<std::int64_t> put_account(const std::string& name, const std::string& password_hash);
  // False when there was no such account. Its refresh families go with it.
  Result<bool> remove_account(const std::string& name);

  // Reads the rows of `keys` (empty rows for new keys) in one write transaction, lets `change`
  // edit them and writes them back, so concurrent sign-ins on any instance count each other.
  Result<void> update_throttle(const std::vector<std::string>& keys,
                               const std::function<void(std::vector<ThrottleRow>&)>& change);

  Result<void> start_family(const std::string& family, const std::string& account,
                            std::int64_t generation, std::int64_t expires_ms);
  // Takes refresh token `serial` of `family`: the next serial when it is the family's current
  // one and the account still has `generation`. A used serial revokes the family.
  Result<Rotation> rotate_family(const std::string& family, const std::string& account,
                                 std::int64_t generation, std::int64_t serial,
                                 std::int64_t expires_ms);
  // Whether an access token of `account` under `generation` and `family` still counts.
  Result<bool> access_allowed(const std::string& account, std::int64_t generation,
                              const std::string& family);

  // Drops throttle rows with nothing recent in them and families past their end.
  Result<void> forget_old(std::int64_t now_ms, std::int64_t throttle_memory_ms);

 private:
  Store(std::string database, std::size_t connections)
      : name_(sql::describe(database)), pool_(std::move(database), connections) {}
  Result<void> migrate();

  std::string name_;
  sql::Pool pool_;
};

}  // namespace cairnlight::devserver
