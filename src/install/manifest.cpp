// The install manifest in the state database: read whole or row by row, written in one
// transaction, forgotten, the identities of the installed files recorded into it, and the JSON
// manifest of earlier launchers taken over.
#include "install/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "file_identity.hpp"
#include "install/install.hpp"
#include "manifest_rows.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "state_db.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using Fd = platform::UniqueFd;

// Copies a JSON number into `out` only if it is a non-negative integer that fits T; otherwise
// `out` keeps its value. For a 32-bit T, 4294967295 passes and 4294967296 is refused rather than
// cut to 0.
template <typename T>
bool read_unsigned(const Json& object, const char* key, T& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return false;
  out = T(value);
  return true;
}

// All six fields looked up here must be present and valid, or the entry is refused. Hashes stay
// empty, since nothing is read for them from the JSON.
std::optional<ManifestEntry> entry_from_json(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  ManifestEntry entry;
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return std::nullopt;
  entry.entry.name = name->get<std::string>();
  // Verify opens these paths: only what the unpack itself could have written is trusted.
  if (!is_contained_file_path(entry.entry.name)) return std::nullopt;
  auto mtime = object.find("mtime_ns");
  if (mtime == object.end() || !mtime->is_number_integer()) return std::nullopt;
  // is_number_integer also accepts unsigned numbers, and one above the signed maximum would turn
  // negative in the get below. Negative times themselves are accepted.
  if (mtime->is_number_unsigned() &&
      mtime->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  entry.mtime_ns = mtime->get<std::int64_t>();
  if (!read_unsigned(object, "size", entry.entry.size) ||
      !read_unsigned(object, "crc32", entry.entry.crc32) ||
      !read_unsigned(object, "file_size", entry.file_size) ||
      !read_unsigned(object, "inode", entry.inode))
    return std::nullopt;
  return entry;
}

// The JSON manifest of earlier launchers, or nothing when it is missing or damaged.
std::optional<InstallManifest> read_legacy_manifest(const std::filesystem::path& file) {
  auto text = platform::read_own_file(file, kMaxLegacyManifestSize);
  if (!text) return std::nullopt;
  const Json root = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  auto version = root.find("version");
  auto entries = root.find("entries");
  if (version == root.end() || !version->is_string() || entries == root.end() ||
      !entries->is_array())
    return std::nullopt;
  InstallManifest manifest;
  manifest.version = version->get<std::string>();
  manifest.entries.reserve(entries->size());
  for (const Json& item : *entries) {
    auto entry = entry_from_json(item);
    // One bad entry discards the whole manifest: a shorter list would look complete to the caller.
    if (!entry) return std::nullopt;
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

// 64-bit unsigned values are stored bit for bit in SQLite's signed integers.
std::int64_t stored(std::uint64_t value) {
  // The largest value, 18446744073709551615, is stored as -1, and the cast in read_entry brings it
  // back. Values from 2^63 up therefore sort and compare as negative inside SQL.
  return std::int64_t(value);
}

constexpr std::size_t kChunkRecord = 36;  // hash, then the size as 4 bytes little-endian

// Packs the list into one blob, record after record with no header, so the count follows from the
// length: three chunks give 108 bytes. A size of 70000 (0x11170) is written as the hex bytes 70 11
// 01 00, whatever the byte order of the machine.
std::vector<std::uint8_t> encode_chunks(std::span<const chunks::ChunkRef> list) {
  std::vector<std::uint8_t> bytes(list.size() * kChunkRecord);
  std::uint8_t* at = bytes.data();
  for (const auto& chunk : list) {
    std::memcpy(at, chunk.hash.data(), chunk.hash.size());
    for (int i = 0; i < 4; ++i) at[32 + i] = std::uint8_t(chunk.size >> (8 * i));
    at += kChunkRecord;
  }
  return bytes;
}

// The inverse of encode_chunks. 72 bytes give two chunks, no bytes give an empty list, and 40
// bytes are refused because they would end inside a record.
std::optional<std::vector<chunks::ChunkRef>> decode_chunks(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % kChunkRecord != 0) return std::nullopt;
  std::vector<chunks::ChunkRef> list(bytes.size() / kChunkRecord);
  const std::uint8_t* at = bytes.data();
  for (auto& chunk : list) {
    std::memcpy(chunk.hash.data(), at, chunk.hash.size());
    chunk.size = 0;
    for (int i = 0; i < 4; ++i) chunk.size |= std::uint32_t(at[32 + i]) << (8 * i);
    at += kChunkRecord;
  }
  return list;
}

constexpr const char* kEntryColumns =
    "name, size, crc32, file_size, mtime_ns, inode, sha256, chunks";

// The entry of the row `row` stands on; nothing when it is not one the launcher wrote.
bool read_entry(const state::Statement& row, ManifestEntry& entry) {
  if (row.type(0) != SQLITE_TEXT) return false;
  for (int column = 1; column < 6; ++column)
    if (row.type(column) != SQLITE_INTEGER) return false;
  entry.entry.name.assign(row.text(0));
  // Verify opens these paths: only what the unpack itself could have written is trusted.
  if (!is_contained_file_path(entry.entry.name)) return false;
  const std::int64_t crc = row.int64(2);
  if (crc < 0 || crc > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return false;
  entry.entry.size = std::uint64_t(row.int64(1));
  entry.entry.crc32 = std::uint32_t(crc);
  entry.file_size = std::uint64_t(row.int64(3));
  entry.mtime_ns = row.int64(4);
  entry.inode = std::uint64_t(row.int64(5));
  // for_each_row passes the same entry for each row, so hashes left from the row before must be
  // dropped ahead of the early return below.
  entry.hashes.reset();
  // The two hash columns go together: both null means no hashes are known, and one without the
  // other makes the row unacceptable.
  if (row.is_null(6) && row.is_null(7)) return true;
  if (row.type(6) != SQLITE_BLOB || row.type(7) != SQLITE_BLOB) return false;
  auto sha = row.blob(6);
  auto list = decode_chunks(row.blob(7));
  if (sha.size() != platform::Sha256Digest().size() || !list) return false;
  FileHashes hashes;
  std::memcpy(hashes.sha256.data(), sha.data(), sha.size());
  hashes.chunks = std::move(*list);
  entry.hashes = std::move(hashes);
  return true;
}

// Calls `visit` with each row's entry in manifest order; false when a row cannot be read or is
// not one the launcher wrote.
bool for_each_row(state::Db& db, const std::function<void(ManifestEntry&)>& visit) {
  const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM files ORDER BY seq";
  auto query = db.prepare(sql.c_str());
  if (!query) return false;
  // One entry is refilled for each row, so a visitor must copy or move out what it keeps. Rows
  // before a bad one have already been visited when false is returned, so callers drop what they
  // gathered.
  ManifestEntry entry;
  while (true) {
    const int step = query->step();
    if (step == SQLITE_DONE) return true;
    if (step != SQLITE_ROW || !read_entry(*query, entry)) return false;
    visit(entry);
  }
}

}  // namespace

namespace rows {

// The database sits beside the install directory: for /data/game it is in /data. A trailing slash
// would change that, as the parent_path of /data/game/ is /data/game.
std::filesystem::path database_path(const std::filesystem::path& install_dir) {
  return install_dir.parent_path() / kManifestFileName;
}

std::optional<std::string> stored_version(state::Db& db) {
  auto row = db.prepare("SELECT version FROM install WHERE one = 1");
  if (!row || row->step() != SQLITE_ROW || row->type(0) != SQLITE_TEXT) return std::nullopt;
  return std::string(row->text(0));
}

std::expected<void, std::string> set_version(state::Db& db, const std::string& version) {
  auto update = db.prepare("INSERT OR REPLACE INTO install(one, version) VALUES (1, ?1)");
  if (!update) return std::unexpected(update.error());
  update->bind(1, version);
  return state::run(db, *update);
}

// Compiles both statements once for reuse over many rows. The writer keeps a pointer to `db`,
// which must stay at its address for as long as the writer is used. The upsert updates an existing
// name in place and leaves its seq alone, so a changed file keeps its position in manifest order.
std::expected<Writer, std::string> Writer::prepare(state::Db& db) {
  Writer writer;
  writer.db_ = &db;
  auto upsert = db.prepare(
      "INSERT INTO files(name, size, crc32, file_size, mtime_ns, inode, sha256, chunks)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(name) DO UPDATE SET"
      " size = excluded.size, crc32 = excluded.crc32, file_size = excluded.file_size,"
      " mtime_ns = excluded.mtime_ns, inode = excluded.inode, sha256 = excluded.sha256,"
      " chunks = excluded.chunks");
  if (!upsert) return std::unexpected(upsert.error());
  auto remove = db.prepare("DELETE FROM files WHERE name = ?1");
  if (!remove) return std::unexpected(remove.error());
  writer.upsert_ = std::move(*upsert);
  writer.remove_ = std::move(*remove);
  return writer;
}

std::expected<void, std::string> Writer::put(const ManifestEntry& entry) {
  upsert_.bind(1, entry.entry.name);
  upsert_.bind(2, stored(entry.entry.size));
  upsert_.bind(3, std::int64_t(entry.entry.crc32));
  upsert_.bind(4, stored(entry.file_size));
  upsert_.bind(5, entry.mtime_ns);
  upsert_.bind(6, stored(entry.inode));
  if (entry.hashes) {
    upsert_.bind_blob(7, entry.hashes->sha256);
    upsert_.bind_blob(8, encode_chunks(entry.hashes->chunks));
  }
  return state::run(*db_, upsert_);
}

std::expected<void, std::string> Writer::remove(std::string_view name) {
  remove_.bind(1, name);
  return state::run(*db_, remove_);
}

// Needs the caller's transaction, as in write_install_manifest: without one, a failed put would
// leave the old rows gone and only some of the new ones stored. The first failure ends the loop
// and is returned.
std::expected<void, std::string> replace_all(state::Db& db,
                                             std::span<const ManifestEntry> entries) {
  if (auto emptied = db.exec("DELETE FROM files"); !emptied) return emptied;
  auto writer = Writer::prepare(db);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& entry : entries)
    if (auto put = writer->put(entry); !put) return put;
  return {};
}

}  // namespace rows

// Members are destroyed in reverse order, so `by_name` goes before the connection it was prepared
// on; keep it declared after `db`.
struct InstallState::Impl {
  state::Db db;
  std::string version;
  std::optional<state::Statement> by_name;
};

InstallState::InstallState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstallState::~InstallState() = default;
InstallState::InstallState(InstallState&&) noexcept = default;
InstallState& InstallState::operator=(InstallState&&) noexcept = default;

// A database left by another version describes other files, so a version mismatch gives nothing,
// just as a database that cannot be opened does.
std::optional<InstallState> InstallState::open_current(const std::filesystem::path& install_dir) {
  auto db = state::Db::open_existing(rows::database_path(install_dir));
  if (!db) return std::nullopt;
  auto version = rows::stored_version(*db);
  if (!version || read_installed_version(install_dir) != version) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->version = std::move(*version);
  return InstallState(std::move(impl));
}

const std::string& InstallState::version() const {
  return impl_->version;
}

// The statement is prepared on the first lookup and kept for later ones. An unknown name, a failed
// query and a row that read_entry refuses all give nothing, and the caller cannot tell them apart.
std::optional<ManifestEntry> InstallState::find(std::string_view name) {
  if (!impl_->by_name) {
    const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM files WHERE name = ?1";
    auto prepared = impl_->db.prepare(sql.c_str());
    if (!prepared) return std::nullopt;
    impl_->by_name = std::move(*prepared);
  }
  state::Statement& query = *impl_->by_name;
  query.bind(1, name);
  std::optional<ManifestEntry> found;
  if (query.step() == SQLITE_ROW) {
    ManifestEntry entry;
    if (read_entry(query, entry)) found = std::move(entry);
  }
  // Ends the read at once: a SELECT left on a row would keep its read transaction open, and SQLite
  // wants a statement reset before it is bound again.
  query.reset();
  return found;
}

// Zero also stands for a failed query, so it serves as a hint, as when current_install_manifest
// reserves space, and not as proof of an empty manifest.
std::size_t InstallState::count() {
  auto counted = impl_->db.prepare("SELECT count(*) FROM files");
  if (!counted || counted->step() != SQLITE_ROW) return 0;
  return std::size_t(std::max<std::int64_t>(counted->int64(0), 0));
}

bool InstallState::for_each(const std::function<void(ManifestEntry&)>& visit) {
  return for_each_row(impl_->db, visit);
}

std::filesystem::path manifest_path(const std::filesystem::path& install_dir) {
  return rows::database_path(install_dir);
}

// Takes the database's version at its word; current_install_manifest is the variant that also
// compares it with the installed version.
std::optional<InstallManifest> read_install_manifest(const std::filesystem::path& install_dir) {
  auto db = state::Db::open_existing(manifest_path(install_dir));
  if (!db) return std::nullopt;
  auto version = rows::stored_version(*db);
  if (!version) return std::nullopt;
  InstallManifest manifest;
  manifest.version = std::move(*version);
  if (!for_each_row(*db, [&](ManifestEntry& entry) { manifest.entries.push_back(entry); }))
    return std::nullopt;
  return manifest;
}

// Rows and version share one transaction and the commit comes last, so neither can be committed
// without the other.
std::expected<void, std::string> write_install_manifest(const std::filesystem::path& install_dir,
                                                        const InstallManifest& manifest) {
  auto db = state::Db::open_for_writing(manifest_path(install_dir));
  if (!db) return std::unexpected(db.error());
  auto transaction = state::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = rows::replace_all(*db, manifest.entries); !written) return written;
  if (auto set = rows::set_version(*db, manifest.version); !set) return set;
  return transaction->commit();
}

// The legacy file goes too, since import_legacy_manifest would otherwise bring the forgotten
// manifest back from it once the database is missing.
std::expected<void, std::string> forget_install_manifest(const std::filesystem::path& install_dir) {
  if (auto removed = state::remove_database(manifest_path(install_dir)); !removed) return removed;
  return platform::remove_file(install_dir.parent_path() / kLegacyManifestFileName);
}

// With a database already there, the legacy file is only removed. A legacy file that cannot be
// read as a manifest is removed as well, while a failed write keeps it.
void import_legacy_manifest(const std::filesystem::path& install_dir) {
  const std::filesystem::path legacy = install_dir.parent_path() / kLegacyManifestFileName;
  if (!platform::exists(legacy)) return;
  if (!platform::exists(manifest_path(install_dir)))
    if (auto manifest = read_legacy_manifest(legacy))
      if (!write_install_manifest(install_dir, *manifest)) return;  // tried again next time
  (void)platform::remove_file(legacy);
}

// Builds the manifest in the order of `files`. A file whose archive entry equals one in `intact`
// keeps that row, hashes included, without a stat; the others get the size, time and inode found
// on disk and no hashes. Writing comes last, so one missing file fails the call with the stored
// manifest untouched.
std::expected<void, std::string> record_installed_files(const std::filesystem::path& install_dir,
                                                        const std::string& version,
                                                        std::span<const ArchiveFile> files,
                                                        std::span<const ManifestEntry> intact) {
  Fd dir = platform::open_directory(install_dir);
  if (!dir) return std::unexpected(last_system_error_text());
  const int root = dir.get();
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  // The keys are views into `intact`, and for a duplicate name emplace keeps the first entry.
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  InstallManifest manifest;
  manifest.version = version;
  manifest.entries.reserve(files.size());
  for (const auto& file : files) {
    if (auto it = known.find(file.name); it != known.end() && it->second->entry == file) {
      manifest.entries.push_back(*it->second);
      continue;
    }
    auto info = platform::stat_child(root, file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    manifest.entries.push_back(
        ManifestEntry{file, std::uint64_t(info->st_size), mtime_ns(*info), info->st_ino, {}});
  }
  return write_install_manifest(install_dir, manifest);
}

std::expected<void, std::string> record_install_manifest(const std::filesystem::path& archive,
                                                         const std::filesystem::path& install_dir,
                                                         const std::string& version) {
  auto files = list_archive_files(archive);
  if (!files) return std::unexpected(files.error());
  return record_installed_files(install_dir, version, *files);
}

std::optional<InstallManifest> current_install_manifest(const std::filesystem::path& install_dir) {
  auto state = InstallState::open_current(install_dir);
  if (!state) return std::nullopt;
  InstallManifest manifest;
  manifest.version = state->version();
  manifest.entries.reserve(state->count());
  if (!state->for_each([&](ManifestEntry& entry) { manifest.entries.push_back(entry); }))
    return std::nullopt;
  return manifest;
}

}  // namespace cairnlight::install
