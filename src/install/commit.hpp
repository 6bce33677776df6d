// How an update changes the install so that no failure leaves a build that claims to be another.
//
// In place (the whole archive, as the window installs it): every file is replaced whole (see
// Unpacker::file), and the update is marked unfinished from before its first file to after the
// version record, so a mix of two builds is never taken for either.
//
// Staged (updates by ranges): every needed file is fetched and checked into a staging folder
// beside the install first; only then the journal and the new build's manifest rows are written
// to the install state database in one transaction, the files are renamed into place, the
// version recorded, and the journal cleared. A failure before the journal leaves the old build
// whole; a commit cut short is finished by the next run from its journal. A first install by
// ranges has no old build to keep whole: it writes its files in place, under the unfinished mark,
// and commits only the rows and the version.
//
// All of it lies in the data directory beside the install directory, where no build can write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "install/manifest.hpp"
#include "platform/fd.hpp"

namespace cairnlight::install {

inline constexpr std::string_view kUnfinishedFileName = "unfinished_update.json";
inline constexpr std::string_view kStagingDirName = "update_staging";
// The journal of a staged commit as earlier launchers wrote it, in the staging folder.
inline constexpr std::string_view kLegacyJournalFileName = "commit.json";

// ---- In place ----

// Records that an update to `version` is about to change the install.
std::expected<void, std::string> mark_update_unfinished(const std::filesystem::path& install_dir,
                                                        const std::string& version);
// The version of an update that started changing the install and did not finish, if any.
std::optional<std::string> unfinished_update(const std::filesystem::path& install_dir);
// Removes the mark; none there is success.
std::expected<void, std::string> clear_unfinished_update(const std::filesystem::path& install_dir);
// Removes the temporary files that an unpack killed on its way left in the install.
void remove_leftover_parts(const std::filesystem::path& install_dir);

// ---- Staged ----

std::filesystem::path staging_dir(const std::filesystem::path& install_dir);

// The name a checked file of the build has in the staging folder: the same file of the same
// build has the same name, so a run that was cut short leaves what the next one can keep.
std::string staged_name(const ArchiveFile& file);

// The staging folder, open, to ask which checked files a run cut short left there.
class StagingFolder {
 public:
  // Creates the folder when missing.
  static std::expected<StagingFolder, std::string> open(const std::filesystem::path& install_dir);
  // Whether a checked copy of `file` already waits there.
  bool holds(const ArchiveFile& file) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

struct StagedBuild {
  std::string version;
  std::vector<ArchiveFile> staged;       // files in the staging folder, to move into place
  std::vector<std::string> directories;  // the build's directory entries, contained
  std::vector<ArchiveFile> files;        // every file of the build, for the manifest
  // What the build's index says of its files, by name, when it came with one: kept in the
  // manifest.
  std::unordered_map<std::string, FileHashes> hashes;
};

// Writes the journal with the new build's manifest rows (when the manifest describes the
// installed build, only the rows that change), then moves the staged files into place, records
// the version and clears the journal. `intact`: entries of the manifest found in place, as for
// record_installed_files (in the order of `build.files`, they are matched without a lookup).
// `gone`: the manifest's files that the build no longer has, when the caller read the manifest
// to find `intact`; nothing: the commit looks them up. A failure before the journal is written
// changes nothing in the install; after it, finish_interrupted_commit completes the commit.
std::expected<void, std::string> commit_staged_build(
    const std::filesystem::path& install_dir, const StagedBuild& build,
    std::span<const ManifestEntry> intact = {}, const std::vector<std::string>* gone = nullptr);

// Whether a staged commit began and did not end (its journal is there, or cannot be read).
bool commit_pending(const std::filesystem::path& install_dir);

// Completes a commit that a run began and did not end; the caller holds the update lock. True
// when there was one.
std::expected<bool, std::string> finish_interrupted_commit(
    const std::filesystem::path& install_dir);

// The free space where staged files go, and a refusal naming what is needed and where when
// `needed` bytes do not fit.
std::expected<void, std::string> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t needed);

}  // namespace cairnlight::install
