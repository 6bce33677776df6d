// The manifest's rows in the state database, for the owner's reads and writes and the staged
// commit, which writes its rows in the same transaction as its journal.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "install/manifest.hpp"
#include "state_db.hpp"

namespace cairnlight::install::rows {

// The version the rows describe; nothing when none (or unreadable).
std::optional<std::string> stored_version(state::Db& db);
std::expected<void, std::string> set_version(state::Db& db, const std::string& version);

// Calls `visit` with each row's entry in manifest order; false when a row cannot be read or is
// not one the launcher wrote.
bool for_each(state::Db& db, const std::function<void(ManifestEntry&)>& visit);
// The statement that finds one row by name, and the entry it finds (nothing when none or not
// ours).
std::expected<state::Statement, std::string> prepare_lookup(state::Db& db);
std::optional<ManifestEntry> find(state::Statement& lookup, std::string_view name);
// How many rows; 0 when they cannot be counted.
std::size_t count(state::Db& db);

// Inserts `entry`, or replaces the row of its name in place (keeping its position).
class Writer {
 public:
  static std::expected<Writer, std::string> prepare(state::Db& db);
  std::expected<void, std::string> put(const ManifestEntry& entry);
  std::expected<void, std::string> remove(std::string_view name);

 private:
  state::Db* db_ = nullptr;
  state::Statement upsert_, remove_;
};

// Every row replaced by `entries`, in their order; the caller's transaction.
std::expected<void, std::string> replace_all(state::Db& db, std::span<const ManifestEntry> entries);

// The JSON manifest of earlier launchers, or nothing when it is missing or damaged.
std::optional<InstallManifest> read_legacy_manifest(const std::filesystem::path& file);

}  // namespace cairnlight::install::rows
