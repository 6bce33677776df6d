// The journal of a staged commit in the state database: what the commit creates and moves into
// place, written in the same transaction as the new build's manifest rows, read back by the run
// that finishes a commit cut short, and cleared last.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "install/install_dir.hpp"
#include "state_db.hpp"

namespace cairnlight::install::journal {

// What a staged commit moves into place, as its journal keeps it.
struct Journal {
  std::string version;
  std::vector<std::string> directories;
  std::vector<ArchiveFile> staged;
};

// The journal; nothing when there is none. Fails when it cannot be read or names a path the
// unpack could not have written.
std::expected<std::optional<Journal>, std::string> read(state::Db& db);
// Writes the journal of `build`; the caller's transaction.
std::expected<void, std::string> write(state::Db& db, const StagedBuild& build);
// Clears the journal, in a transaction of its own.
std::expected<void, std::string> clear(InstallDir& dir);

}  // namespace cairnlight::install::journal
