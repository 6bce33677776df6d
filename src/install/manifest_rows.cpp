// The manifest's rows in the state database, and the JSON manifest of earlier launchers.
#include "manifest_rows.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace cairnlight::install {

namespace {

// The limit comes from T, so the same check serves the 32-bit CRC and the 64-bit inode. Negative
// numbers, fractions and strings fail the type test and leave `out` as it was.
template <typename T>
bool read_unsigned(const Json& object, const char* key, T& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return false;
  out = T(value);
  return true;
}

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

}  // namespace

namespace rows {

// Gives the whole manifest or nothing: a file that cannot be read, bad JSON, a missing field and a
// single refused entry all end the same way.
std::optional<InstallManifest> read_legacy_manifest(const std::filesystem::path& file) {
  auto text = platform::read_own_file(file, kMaxLegacyManifestSize);
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the is_object test turns
  // away like any other non-object.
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
    if (!entry) return std::nullopt;
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

}  // namespace rows

namespace {

// 64-bit unsigned values are stored bit for bit in SQLite's signed integers.
std::int64_t stored(std::uint64_t value) {
  return std::int64_t(value);
}

constexpr std::size_t kChunkRecord = 36;  // hash, then the size as 4 bytes little-endian

// The blob holds no count, since its length gives it. The lowest byte of each size comes first:
// 300 is stored as 44, 1, 0, 0.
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

// A length that is not a multiple of 36 cannot come from encode_chunks and is refused before
// anything is copied; the division then gives the exact count.
std::optional<std::vector<chunks::ChunkRef>> decode_chunks(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % kChunkRecord != 0) return std::nullopt;
  std::vector<chunks::ChunkRef> list(bytes.size() / kChunkRecord);
  const std::uint8_t* at = bytes.data();
  for (auto& chunk : list) {
    std::memcpy(chunk.hash.data(), at, chunk.hash.size());
    chunk.size = 0;
    // The cast comes before the shift because a byte is otherwise promoted to a signed int, and a
    // top byte of 128 or more would land in its sign bit.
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
  // Types are checked before the values are read, because SQLite converts a mismatched column
  // silently, turning text such as abc into 0.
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
  // Needed because for_each reuses its entry: a row without hashes would otherwise keep those of
  // the row before it.
  entry.hashes.reset();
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

}  // namespace

namespace rows {

// Visits rows in seq order and stops at the first that fails. The entry passed is overwritten by
// the next row, and false can come after some visits.
bool for_each(state::Db& db, const std::function<void(ManifestEntry&)>& visit) {
  const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM files ORDER BY seq";
  auto query = db.prepare(sql.c_str());
  if (!query) return false;
  ManifestEntry entry;
  while (true) {
    const int step = query->step();
    if (step == SQLITE_DONE) return true;
    if (step != SQLITE_ROW || !read_entry(*query, entry)) return false;
    visit(entry);
  }
}

// No row, a failed query and a version that is not text all give nothing, so a caller sees one
// answer for an unknown version.
std::optional<std::string> stored_version(state::Db& db) {
  auto row = db.prepare("SELECT version FROM install WHERE one = 1");
  if (!row || row->step() != SQLITE_ROW || row->type(0) != SQLITE_TEXT) return std::nullopt;
  return std::string(row->text(0));
}

// The constant key 1 is the one stored_version looks up, so a later call replaces the version
// instead of adding a second.
std::expected<void, std::string> set_version(state::Db& db, const std::string& version) {
  auto update = db.prepare("INSERT OR REPLACE INTO install(one, version) VALUES (1, ?1)");
  if (!update) return std::unexpected(update.error());
  update->bind(1, version);
  return state::run(db, *update);
}

// The returned writer holds a pointer to `db`, so `db` must outlive it and not move. The upsert
// keeps the stored seq of a known name; INSERT OR REPLACE would delete the row and insert a new
// one, losing its place in the order.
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

// A name without a row deletes nothing, which SQLite does not treat as an error.
std::expected<void, std::string> Writer::remove(std::string_view name) {
  remove_.bind(1, name);
  return state::run(*db_, remove_);
}

// If a name occurs twice in `entries`, the upsert lets the later one win. Run this inside a
// transaction, or a failure leaves the table emptied or half filled.
std::expected<void, std::string> replace_all(state::Db& db,
                                             std::span<const ManifestEntry> entries) {
  if (auto emptied = db.exec("DELETE FROM files"); !emptied) return emptied;
  auto writer = Writer::prepare(db);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& entry : entries)
    if (auto put = writer->put(entry); !put) return put;
  return {};
}

// Separate from find so that one compiled statement can serve many lookups. The columns must keep
// the order of kEntryColumns, because read_entry goes by position.
std::expected<state::Statement, std::string> prepare_lookup(state::Db& db) {
  const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM files WHERE name = ?1";
  return db.prepare(sql.c_str());
}

std::optional<ManifestEntry> find(state::Statement& lookup, std::string_view name) {
  lookup.bind(1, name);
  std::optional<ManifestEntry> found;
  if (lookup.step() == SQLITE_ROW) {
    ManifestEntry entry;
    if (read_entry(lookup, entry)) found = std::move(entry);
  }
  // Runs whether or not a row was found, so the statement is ready for the next bind and holds no
  // read open between lookups.
  lookup.reset();
  return found;
}

// A failed query also gives 0, so the result alone does not prove that the table is empty.
std::size_t count(state::Db& db) {
  auto counted = db.prepare("SELECT count(*) FROM files");
  if (!counted || counted->step() != SQLITE_ROW) return 0;
  return std::size_t(std::max<std::int64_t>(counted->int64(0), 0));
}

}  // namespace rows

}  // namespace cairnlight::install
