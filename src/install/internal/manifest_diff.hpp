// The manifest rows a staged commit writes: each file of the new build matched with the row that
// stood for it, and the rows of files the build no longer has.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "install/install_dir.hpp"
#include "install/manifest.hpp"
#include "state_db.hpp"

namespace cairnlight::install::diff {

// Which entry of `intact` stands for each file of `files` (nothing: none). Intact entries in the
// order of the files, as the update finds them, are matched in one pass; any other order by name.
std::vector<const ManifestEntry*> match_intact(std::span<const ArchiveFile> files,
                                               std::span<const ManifestEntry> intact);

// The manifest rows the new build needs, with the identity of each file as it will be in place:
// a staged file keeps its identity when it is renamed, so it is read in the staging folder.
// With `only_changed`, the rows of files in `intact` that stay as they are are left out. Each row
// goes to `put` as it is found, none kept: a build of many files is not held twice.
std::expected<void, std::string> put_rows(
    const InstallDir& dir, const StagedBuild& build, std::span<const ManifestEntry> intact,
    bool only_changed,
    const std::function<std::expected<void, std::string>(const ManifestEntry&)>& put);

// The names of the manifest's rows for files the build no longer has.
std::expected<std::vector<std::string>, std::string> gone_rows(state::Db& db,
                                                               const StagedBuild& build);

}  // namespace cairnlight::install::diff
