// The install manifest's rows in the state database, for the manifest itself and the staged
// commit, which writes its rows in the same transaction as its journal.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "install/manifest.hpp"
#include "state_db.hpp"

namespace cairnlight::install::rows {

std::filesystem::path database_path(const std::filesystem::path& install_dir);

// The version the rows describe; nothing when none (or unreadable).
std::optional<std::string> stored_version(state::Db& db);
std::expected<void, std::string> set_version(state::Db& db, const std::string& version);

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

}  // namespace cairnlight::install::rows
