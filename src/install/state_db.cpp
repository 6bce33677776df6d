#include "state_db.hpp"

#include <cerrno>
#include <mutex>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"

namespace cairnlight::install::state {

namespace {

// SQLite's own file calls that change the disk go through the launcher's (platform/sys.hpp), so
// that the tests that fail each such call in turn reach the database's writes too. Its flushes
// cannot be routed this way and stay outside that seam.
// The database, its journal and their directory are the launcher's own files: a FIFO or a link
// planted beside the database is refused, never waited on or followed. SQLite flushes them
// itself.
// Set when a file beside the database was refused by that rule (a FIFO, a link): the database
// is then damaged, not merely unreadable for now.
thread_local bool refused_not_own = false;

int routed_open(const char* path, int flags, int mode) {
  const int fd = platform::sys::open_own(path, flags, mode_t(mode));
  if (fd < 0 && (errno == EINVAL || errno == ELOOP)) refused_not_own = true;
  platform::sys::flushes_itself(fd);
  return fd;
}
ssize_t routed_write(int fd, const void* bytes, std::size_t count) {
  return platform::sys::write(fd, bytes, count);
}
ssize_t routed_pwrite(int fd, const void* bytes, std::size_t count, off_t at) {
  return platform::sys::pwrite(fd, bytes, count, at);
}
int routed_ftruncate(int fd, off_t size) {
  return platform::sys::ftruncate(fd, size);
}
int routed_unlink(const char* path) {
  return platform::sys::unlink(path);
}
int routed_mkdir(const char* path, mode_t mode) {
  return platform::sys::mkdir(path, mode);
}
int routed_fchmod(int fd, mode_t mode) {
  return platform::sys::fchmod(fd, mode);
}

void route_file_calls() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No allocation statistics: kept, they take a process-wide lock on every allocation. (Only
    // possible before SQLite starts; later it stays as it is.)
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) return;
    const auto set = [&](const char* name, auto* call) {
      (void)vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(call));
    };
    set("open", &routed_open);
    set("write", &routed_write);
    set("pwrite", &routed_pwrite);
    set("pwrite64", &routed_pwrite);  // off_t is 64 bits wide on the platforms built for
    set("ftruncate", &routed_ftruncate);
    set("unlink", &routed_unlink);
    set("mkdir", &routed_mkdir);
    set("fchmod", &routed_fchmod);
  });
}

constexpr const char* kSchema =
    "CREATE TABLE install(one INTEGER PRIMARY KEY CHECK (one = 1), version TEXT);"
    "INSERT INTO install VALUES (1, NULL);"
    "CREATE TABLE files(seq INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " size INTEGER NOT NULL, crc32 INTEGER NOT NULL, file_size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, sha256 BLOB, chunks BLOB);"
    "CREATE TABLE pending_commit(one INTEGER PRIMARY KEY CHECK (one = 1), version TEXT NOT NULL);"
    "CREATE TABLE pending_paths(seq INTEGER PRIMARY KEY, directory INTEGER NOT NULL,"
    " name TEXT NOT NULL, size INTEGER NOT NULL, crc32 INTEGER NOT NULL);";

std::optional<std::int64_t> pragma_value(Db& db, const char* sql) {
  auto statement = db.prepare(sql);
  if (!statement || statement->step() != SQLITE_ROW) return std::nullopt;
  return statement->int64(0);
}

// Settings every connection uses. The journal is deleted to commit, and the directory flushed
// after that (synchronous EXTRA): a transaction reported committed survives a power loss, and
// the journal of a commit never comes back to undo it. Changed pages stay in memory until the
// commit (no cache spill): spilling them into the database mid-transaction first flushes the
// journal, and an update of 1,000 scattered rows of 100,000 did that six times. What that holds is
// at most the pages one transaction changes (the whole database, 10 MB at 100,000 files, when a
// build is recorded anew).
struct BusyWait {
  std::mutex mutex;
  std::function<void()> notice;
  std::chrono::milliseconds limit{20'000};
};
BusyWait& busy_wait() {
  static BusyWait wait;
  return wait;
}

// SQLite's busy handler: `attempt` counts from 0 for each lock it waits for. Short sleeps, so that
// the lock is taken soon after the other program lets go; the notice once past a second.
int wait_while_busy(void*, int attempt) {
  constexpr auto kStep = std::chrono::milliseconds(25);
  BusyWait& wait = busy_wait();
  std::function<void()> notice;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(wait.mutex);
    notice = wait.notice;
    limit = wait.limit;
  }
  const auto waited = kStep * attempt;
  if (waited >= limit) return 0;
  if (notice && waited < std::chrono::seconds(1) && waited + kStep >= std::chrono::seconds(1))
    notice();
  std::this_thread::sleep_for(kStep);
  return 1;
}

bool configure(Db& db) {
  sqlite3_busy_handler(db.get(), &wait_while_busy, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return db
      .exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = EXTRA; PRAGMA cache_spill = OFF;")
      .has_value();
}

// Ours: the identifiers we write, and nothing that would run code of the file's on our writes.
bool is_ours(Db& db) {
  return pragma_value(db, "PRAGMA application_id") == kApplicationId &&
         pragma_value(db, "PRAGMA user_version") == kSchemaVersion &&
         pragma_value(db, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view')") ==
             0;
}

}  // namespace

Db::~Db() {
  if (db_) sqlite3_close(db_);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

namespace {

// A connection is only ever used by one thread at a time (each opens its own), so it takes no
// lock of its own: in the default mode every column read took and released one.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;

}  // namespace

std::string unreadable_message(const std::filesystem::path& file, const std::string& why) {
  return "cannot open " + file.string() + " (" + why + "); nothing was changed";
}

std::optional<Db> Db::open_existing(const std::filesystem::path& file, bool* busy,
                                    std::string* unreadable) {
  if (busy) *busy = false;
  if (unreadable) unreadable->clear();
  auto info = platform::stat_path(file);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  route_file_calls();
  refused_not_own = false;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK || !configure(db) || !is_ours(db)) {
    const int code = raw ? sqlite3_errcode(raw) : SQLITE_CANTOPEN;
    if (busy) *busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    // Damaged or foreign: not a database, a corrupt one, one of another schema (it opened, with
    // no error), or a journal beside it that is no file of ours. Anything else (an I/O error,
    // no permission, no memory) says nothing of the file's state: it is not taken for damage.
    const int primary = code & 0xff;
    const bool damaged = refused_not_own || code == SQLITE_OK || primary == SQLITE_NOTADB ||
                         primary == SQLITE_CORRUPT || primary == SQLITE_SCHEMA ||
                         primary == SQLITE_ERROR;
    if (unreadable && !damaged && primary != SQLITE_BUSY && primary != SQLITE_LOCKED)
      *unreadable = raw ? sqlite3_errmsg(raw) : "out of memory";
    return std::nullopt;
  }
  return db;
}

}  // namespace cairnlight::install::state

namespace cairnlight::install {

void set_state_busy_wait(std::function<void()> notice, std::chrono::milliseconds limit) {
  state::BusyWait& wait = state::busy_wait();
  std::lock_guard lock(wait.mutex);
  wait.notice = std::move(notice);
  wait.limit = limit;
}

}  // namespace cairnlight::install

namespace cairnlight::install::state {

std::expected<Db, std::string> Db::open_for_writing(const std::filesystem::path& file) {
  bool busy = false;
  std::string unreadable;
  if (auto db = open_existing(file, &busy, &unreadable)) return std::move(*db);
  if (busy) return std::unexpected(std::string(kBusyMessage));
  // Only what is provably damaged is replaced: a failure to read the file (a failing disk, a
  // permission) would otherwise lose the rows and any journal it holds.
  if (!unreadable.empty()) return std::unexpected(unreadable_message(file, unreadable));
  // Missing, damaged or not ours: a new one in its place. Its journal goes too, so that it can
  // never be played back into the new file.
  if (auto removed = remove_database(file); !removed) return std::unexpected(removed.error());
  route_file_calls();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) return std::unexpected(db.error());
  if (!configure(db)) return std::unexpected(db.error());
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  const std::string setup = std::string(kSchema) +
                            "PRAGMA application_id = " + std::to_string(kApplicationId) +
                            "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (auto made = db.exec(setup.c_str()); !made) return std::unexpected(made.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return db;
}

std::expected<void, std::string> Db::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

std::expected<Statement, std::string> Db::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  return Statement(stmt);
}

std::string Db::error() const {
  if (!db_) return "the install state database could not be opened";
  if (const int code = sqlite3_errcode(db_); code == SQLITE_BUSY || code == SQLITE_LOCKED)
    return std::string(kBusyMessage);
  return std::string("install state database: ") + sqlite3_errmsg(db_);
}

std::expected<Transaction, std::string> Transaction::begin(Db& db) {
  // IMMEDIATE: the write lock is taken now, not at the first write, so that no reader's lock
  // can turn into a deadlock halfway.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  Db* db = db_;
  auto done = db->exec("COMMIT");
  // A failed COMMIT may leave the transaction open; the destructor rolls it back.
  if (done) db_ = nullptr;
  return done;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::bind(int at, std::int64_t value) {
  sqlite3_bind_int64(stmt_, at, value);
}
void Statement::bind(int at, std::string_view text) {
  sqlite3_bind_text64(stmt_, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind_blob(int at, std::span<const std::uint8_t> bytes) {
  // An empty blob is still a blob (a null pointer would bind NULL).
  if (bytes.empty())
    sqlite3_bind_zeroblob(stmt_, at, 0);
  else
    sqlite3_bind_blob64(stmt_, at, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
void Statement::bind_null(int at) {
  sqlite3_bind_null(stmt_, at);
}
int Statement::step() {
  return sqlite3_step(stmt_);
}
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}
std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
std::string_view Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return bytes ? std::string_view(bytes, std::size_t(sqlite3_column_bytes(stmt_, column)))
               : std::string_view();
}
std::span<const std::uint8_t> Statement::blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return bytes ? std::span(bytes, std::size_t(sqlite3_column_bytes(stmt_, column)))
               : std::span<const std::uint8_t>();
}
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
int Statement::type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::expected<void, std::string> run(Db& db, Statement& statement) {
  const int done = statement.step();
  std::expected<void, std::string> result;
  if (done != SQLITE_DONE && done != SQLITE_ROW) result = std::unexpected(db.error());
  statement.reset();
  return result;
}

std::expected<void, std::string> remove_database(const std::filesystem::path& file) {
  // The database first: a journal left without it is removed before the next one is created.
  if (auto removed = platform::remove_file(file); !removed) return removed;
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    if (auto removed = platform::remove_file(file.string() + suffix); !removed) return removed;
  return {};
}

}  // namespace cairnlight::install::state
