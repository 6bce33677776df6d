/*
 * Keeps accounts, throttle counters and refresh families in SQL tables, and reports a failed
 * statement as an error string instead of throwing. Work whose steps depend on each other runs in
 * pool_.transaction, while lone reads and independent writes use pool_.with; the lambdas hand
 * their results out through captured variables. Accounts and families are tied by the credential
 * generation, drawn from one shared counter: a token counts while its number equals the one stored
 * with the account and its family. Store::open must finish migrating before the other calls find
 * their tables.
 */
#include "store.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "state_file.hpp"

namespace cairnlight::devserver {
namespace {

using sql::Connection;
using sql::integer;
using sql::Rows;
using sql::text;
using sql::Value;
template <class T>
using Result = Store::Result<T>;

// Each migration's statements run in one transaction, in the same words on both engines.
struct Migration {
  // Versions must rise along the list: migrate() takes the last entry as the newest and skips
  // those at or below the stored version.
  std::int64_t version;
  std::vector<const char*> statements;
};

// Add new entries at the end and leave released ones as they are. A database that has recorded
// version 1 skips that entry, so an edit to its statements would reach new databases only.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1,
       {"CREATE TABLE accounts (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, "
        "generation BIGINT NOT NULL)",
        "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
        "INSERT INTO counters (name, value) VALUES ('credential_generation', 0)",
        "CREATE TABLE throttle (key TEXT PRIMARY KEY, failures BIGINT NOT NULL, "
        "last_failure_ms BIGINT NOT NULL, paused_until_ms BIGINT NOT NULL, "
        "known_until_ms BIGINT NOT NULL)",
        "CREATE TABLE refresh_families (id TEXT PRIMARY KEY, account TEXT NOT NULL, "
        "generation BIGINT NOT NULL, serial BIGINT NOT NULL, revoked BIGINT NOT NULL, "
        "expires_ms BIGINT NOT NULL)",
        "CREATE INDEX refresh_families_account ON refresh_families (account)",
        "CREATE TABLE taken_over_files (path TEXT PRIMARY KEY, accounts BIGINT NOT NULL)"}},
  };
  return list;
}

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Increments and reads the counter in one statement, so two callers cannot draw the same number.
// It starts at 0, so the first account gets 1. Numbers are shared by all accounts: one removed and
// added again under the same name gets a fresh generation, and tokens from its earlier life do not
// match.
Result<std::int64_t> next_generation(Connection& c) {
  auto rows = c.run(
      "UPDATE counters SET value = value + 1 WHERE name = 'credential_generation' "
      "RETURNING value",
      {});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1) return std::unexpected(std::string("the generation counter is missing"));
  return integer((*rows)[0][0]);
}

// Propagates a failed statement out of a transaction's body.
#define STORE_TRY(expression)                \
  if (auto tried_ = (expression); !tried_) { \
    return std::unexpected(tried_.error());  \
  }

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& database, std::size_t connections) {
  // ":memory:" is one database per connection, so it gets exactly one.
  auto store = std::unique_ptr<Store>(
      new Store(database, database == ":memory:" ? std::size_t(1) : connections));
  // The store is handed out only once its schema is current; on failure the unique_ptr destroys it
  // together with its pool.
  if (auto migrated = store->migrate(); !migrated) {
    return std::unexpected("database " + store->name() + ": " + migrated.error());
  }
  return store;
}

Result<void> Store::migrate() {
  // All pending migrations share this one transaction, so a failure in a later one also undoes
  // those before it.
  return pool_.transaction([&](Connection& c) -> Result<void> {
    // Taken before anything is read or created, so that processes starting together do not both
    // find the old version and run the same migration. A null lock means no statement is run.
    if (const char* lock = c.schema_lock()) STORE_TRY(c.run(lock, {}));
    STORE_TRY(
        c.run("CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, "
              "applied_ms BIGINT NOT NULL)",
              {}));
    auto rows = c.run("SELECT max(version) FROM schema_migrations", {});
    if (!rows) return std::unexpected(rows.error());
    const std::int64_t current = rows->empty() ? 0 : integer((*rows)[0][0]);
    const std::int64_t known = migrations().back().version;
    // A newer program may have changed the tables in ways these statements do not expect, so
    // nothing is touched and opening fails.
    if (current > known) {
      return std::unexpected("its schema version " + std::to_string(current) +
                             " is newer than this program knows (" + std::to_string(known) + ")");
    }
    // With a stored version of 0 the entry for version 1 runs and is recorded; with 1 stored it is
    // skipped. The record commits together with the statements it stands for.
    for (const Migration& m : migrations()) {
      if (m.version <= current) continue;
      for (const char* statement : m.statements) STORE_TRY(c.run(statement, {}));
      STORE_TRY(c.run("INSERT INTO schema_migrations (version, applied_ms) VALUES ($1, $2)",
                      {m.version, clock_ms()}));
    }
    return {};
  });
}

// Works in three stages: a cheap lookup of the path, then reading and checking the file with no
// transaction open, then the inserts behind a second lookup. It returns 0 both for a file taken
// over earlier and for an optional one that is missing.
Result<int> Store::take_over_accounts_file(const std::string& path, bool required) {
  std::error_code ec;
  // The resolved path is the key, so a relative path or a symbolic link to the same file does not
  // count as another file. If it cannot be resolved, the path as given serves.
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) key = path;
  bool taken = false;
  auto checked = pool_.with([&](Connection& c) -> Result<void> {
    auto rows = c.run("SELECT 1 FROM taken_over_files WHERE path = $1", {key});
    if (!rows) return std::unexpected(rows.error());
    taken = !rows->empty();
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  if (taken) return 0;

  bool missing = false;
  auto content = read_small_file(path, 16 * 1024 * 1024, required ? nullptr : &missing);
  if (!content) return std::unexpected("cannot read accounts file: " + content.error());
  // Nothing is recorded for a missing file, so one that appears later is still taken over.
  if (missing) return 0;
  // Without exceptions a syntax error yields a discarded value, which is not an object and so
  // fails the next check too.
  auto doc = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected("accounts file " + path + " is damaged");
  std::vector<std::pair<std::string, std::string>> accounts;
  // The whole file is checked before the first insert, so one bad entry leaves all its accounts
  // out.
  for (const auto& [name, hash] : doc.items()) {
    // Only hashes were ever stored; anything else was edited in by hand and is not trusted.
    if (!hash.is_string() || !hash.get_ref<const std::string&>().starts_with("$argon2id$") ||
        !check_account_name(name)) {
      return std::unexpected("accounts file " + path + " is damaged");
    }
    accounts.emplace_back(name, hash.get<std::string>());
  }

  int moved = 0;
  auto done = pool_.transaction([&](Connection& c) -> Result<void> {
    moved = 0;
    auto rows = c.run("SELECT 1 FROM taken_over_files WHERE path = $1", {key});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) return {};  // another process took it over meanwhile
    for (const auto& [name, hash] : accounts) {
      // A number is drawn even for a name that turns out to exist. The gaps do no harm, since
      // generations are compared for equality and not counted.
      auto generation = next_generation(c);
      if (!generation) return std::unexpected(generation.error());
      auto inserted = c.run(
          "INSERT INTO accounts (name, password_hash, generation) VALUES ($1, $2, $3) "
          "ON CONFLICT (name) DO NOTHING RETURNING name",
          {name, hash, *generation});
      if (!inserted) return std::unexpected(inserted.error());
      // RETURNING gives no row for a name that was skipped: three names of which one exists
      // already add 2.
      moved += static_cast<int>(inserted->size());
    }
    // Written in the same transaction as the accounts, so a file is never marked as taken over
    // without them.
    STORE_TRY(c.run("INSERT INTO taken_over_files (path, accounts) VALUES ($1, $2)",
                    {key, std::int64_t(moved)}));
    return {};
  });
  if (!done) return std::unexpected("database " + name_ + ": " + done.error());
  return moved;
}

// An empty optional means there is no such account; an error means the database could not answer.
Result<std::optional<Account>> Store::find_account(std::string_view name) {
  std::optional<Account> account;
  auto done = pool_.with([&](Connection& c) -> Result<void> {
    auto rows = c.run("SELECT name, password_hash, generation FROM accounts WHERE name = $1",
                      {std::string(name)});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      const auto& row = rows->front();
      account = Account{text(row[0]), text(row[1]), integer(row[2])};
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return account;
}

Result<std::vector<std::string>> Store::account_names() {
  std::vector<std::string> names;
  auto done = pool_.with([&](Connection& c) -> Result<void> {
    auto rows = c.run("SELECT name FROM accounts", {});
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) names.push_back(text(row[0]));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // By bytes, whatever collation the database has.
  std::sort(names.begin(), names.end());
  return names;
}

// The new hash, the new generation and the end of the old families commit together. Access tokens
// issued earlier then fail access_allowed() even before they expire, so a password change signs
// the account out everywhere.
Result<std::int64_t> Store::put_account(const std::string& name, const std::string& hash) {
  std::int64_t generation = 0;
  auto done = pool_.transaction([&](Connection& c) -> Result<void> {
    auto next = next_generation(c);
    if (!next) return std::unexpected(next.error());
    generation = *next;
    STORE_TRY(
        c.run("INSERT INTO accounts (name, password_hash, generation) VALUES ($1, $2, $3) "
              "ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash, "
              "generation = excluded.generation",
              {name, hash, generation}));
    STORE_TRY(c.run("DELETE FROM refresh_families WHERE account = $1", {name}));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return generation;
}

Result<bool> Store::remove_account(const std::string& name) {
  bool found = false;
  auto done = pool_.transaction([&](Connection& c) -> Result<void> {
    auto rows = c.run("DELETE FROM accounts WHERE name = $1 RETURNING name", {name});
    if (!rows) return std::unexpected(rows.error());
    found = !rows->empty();
    // Runs even when no account was found, which also clears families left under that name.
    STORE_TRY(c.run("DELETE FROM refresh_families WHERE account = $1", {name}));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

// The vector given to `change` has one entry per key, in the order of `keys`, whatever order the
// rows are locked in. Callers may index it by position.
Result<void> Store::update_throttle(const std::vector<std::string>& keys,
                                    const std::function<void(std::vector<ThrottleRow>&)>& change) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string select =
      "SELECT key, failures, last_failure_ms, paused_until_ms, known_until_ms FROM throttle "
      "WHERE key IN (";
  std::vector<Value> params;
  // Builds one numbered placeholder per distinct key: two keys give "$1, $2", with params in the
  // same order.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    select += (i ? ", $" : "$") + std::to_string(i + 1);
    params.emplace_back(sorted[i]);
  }
  return pool_.transaction([&](Connection& c) -> Result<void> {
    // In one order everywhere, so two transactions never wait for each other's rows in a ring.
    for (const std::string& key : sorted) {
      // A row lock needs a row to hold, so new keys get a zero row first. Without it, two first
      // attempts on one key could both start from nothing and one count would be lost.
      STORE_TRY(c.run(
          "INSERT INTO throttle (key, failures, last_failure_ms, paused_until_ms, known_until_ms) "
          "VALUES ($1, 0, 0, 0, 0) ON CONFLICT (key) DO NOTHING",
          {key}));
    }
    auto rows = c.run(select + ") ORDER BY key" + c.for_update(), params);
    if (!rows) return std::unexpected(rows.error());
    std::vector<ThrottleRow> current(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      current[i].key = keys[i];
      // The rows come back in key order and without duplicates, so they are matched by key and not
      // by position.
      for (const auto& row : *rows) {
        if (text(row[0]) != keys[i]) continue;
        current[i] = {keys[i], integer(row[1]), integer(row[2]), integer(row[3]), integer(row[4])};
      }
    }
    // Runs while the rows are locked, so it should be quick. It must leave the entries and their
    // keys in place, because the write-back looks each one up by key.
    change(current);
    for (const std::string& key : sorted) {
      auto it = std::find_if(current.begin(), current.end(),
                             [&](const ThrottleRow& r) { return r.key == key; });
      // Also removes the zero rows inserted above if `change` left them empty. A last_failure_ms
      // alone does not keep a row.
      if (it->empty()) {
        STORE_TRY(c.run("DELETE FROM throttle WHERE key = $1", {key}));
      } else {
        STORE_TRY(c.run(
            "UPDATE throttle SET failures = $2, last_failure_ms = $3, paused_until_ms = $4, "
            "known_until_ms = $5 WHERE key = $1",
            {key, it->failures, it->last_failure_ms, it->paused_until_ms, it->known_until_ms}));
      }
    }
    return {};
  });
}

// A family starts unrevoked at serial 0, so its first refresh token must carry serial 0.
Result<void> Store::start_family(const std::string& family, const std::string& account,
                                 std::int64_t generation, std::int64_t expires_ms) {
  return pool_.with([&](Connection& c) -> Result<void> {
    STORE_TRY(
        c.run("INSERT INTO refresh_families (id, account, generation, serial, revoked, expires_ms) "
              "VALUES ($1, $2, $3, 0, 0, $4)",
              {family, account, generation, expires_ms}));
    return {};
  });
}

// Identity is checked before the serial: a token naming the wrong account or an outdated
// generation is refused without revoking the family. With serial 3 stored, token 3 moves it to 4
// and gives kRotated; token 3 presented again gives kReused.
Result<Rotation> Store::rotate_family(const std::string& family, const std::string& account,
                                      std::int64_t generation, std::int64_t serial,
                                      std::int64_t expires_ms) {
  Rotation outcome = Rotation::kRefused;
  auto done = pool_.transaction([&](Connection& c) -> Result<void> {
    outcome = Rotation::kRefused;
    // The row stays locked until the end of the transaction, so of two requests with the same
    // serial the second sees the first one's increment.
    auto rows = c.run(std::string("SELECT account, generation, serial, revoked FROM "
                                  "refresh_families WHERE id = $1") +
                          c.for_update(),
                      {family});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    const auto& row = rows->front();
    if (text(row[0]) != account || integer(row[1]) != generation || integer(row[3]) != 0) return {};
    auto holder = c.run("SELECT generation FROM accounts WHERE name = $1", {account});
    if (!holder) return std::unexpected(holder.error());
    if (holder->empty() || integer(holder->front()[0]) != generation) return {};
    if (integer(row[2]) != serial) {
      // A refresh token comes back a second time: one of the two holders stole it, so neither
      // keeps the family.
      STORE_TRY(c.run("UPDATE refresh_families SET revoked = 1 WHERE id = $1", {family}));
      outcome = Rotation::kReused;
      // Returns success although the token is turned down: an error here would roll the revocation
      // back.
      return {};
    }
    // The refresh token handed out next must carry serial + 1 to match what is stored here.
    STORE_TRY(c.run("UPDATE refresh_families SET serial = $2, expires_ms = $3 WHERE id = $1",
                    {family, serial + 1, expires_ms}));
    outcome = Rotation::kRotated;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

// The join gives a row only when the account exists and the family belongs to it. The serial is
// not compared, so an access token goes on working after its family is rotated.
Result<bool> Store::access_allowed(const std::string& account, std::int64_t generation,
                                   const std::string& family) {
  bool allowed = false;
  auto done = pool_.with([&](Connection& c) -> Result<void> {
    auto rows = c.run(
        "SELECT a.generation, f.generation, f.revoked FROM accounts a JOIN refresh_families f "
        "ON f.id = $2 AND f.account = a.name WHERE a.name = $1",
        {account, family});
    if (!rows) return std::unexpected(rows.error());
    allowed = !rows->empty() && integer(rows->front()[0]) == generation &&
              integer(rows->front()[1]) == generation && integer(rows->front()[2]) == 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return allowed;
}

// With a memory of 3,600,000 ms and now at 10,000,000, rows whose last failure came before
// 6,400,000 go, unless a pause or a known address still runs. The two deletes do not depend on
// each other, so they need no transaction.
Result<void> Store::forget_old(std::int64_t now, std::int64_t throttle_memory_ms) {
  return pool_.with([&](Connection& c) -> Result<void> {
    STORE_TRY(
        c.run("DELETE FROM throttle WHERE last_failure_ms < $1 AND paused_until_ms <= $2 AND "
              "known_until_ms <= $2",
              {now - throttle_memory_ms, now}));
    STORE_TRY(c.run("DELETE FROM refresh_families WHERE expires_ms <= $1", {now}));
    return {};
  });
}

}  // namespace cairnlight::devserver
