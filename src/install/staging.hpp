// How an update changes the install so that no failure leaves a build that claims to be another.
//
// In place (the whole archive, as the window installs it): every file is replaced whole (see
// Unpacker::file), and the update is marked unfinished from before its first file to after the
// version record (InstallDir::begin_in_place, finish_in_place), so a mix of two builds is never
// taken for either.
//
// Staged (updates by ranges): every needed file is fetched and checked into a staging folder
// beside the install first; only then the journal and the new build's manifest rows are written
// to the install state database in one transaction, the files are renamed into place, the
// version recorded, and the journal cleared (InstallDir::commit_staged). A failure before the
// journal leaves the old build whole; a commit cut short is finished by the next run from its
// journal. A first install by ranges has no old build to keep whole: it writes its files in
// place, under the unfinished mark, and commits only the rows and the version.
//
// All of it lies in the data directory beside the install directory, where no build can write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "install/install_dir.hpp"
#include "install/manifest.hpp"
#include "platform/fd.hpp"

namespace cairnlight::install {

// The name a checked file of the build has in the staging folder: the same file of the same
// build has the same name, so a run that was cut short leaves what the next one can keep.
std::string staged_name(const ArchiveFile& file);

// The staging folder, open, to ask which checked files a run cut short left there.
class StagingFolder {
 public:
  // Creates the folder when missing.
  static std::expected<StagingFolder, std::string> open(const InstallDir& dir);
  // Whether a checked copy of `file` already waits there.
  bool holds(const ArchiveFile& file) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Empties and removes the chunk cache (and the staging folder once empty): its chunks served the
// update that was just committed.
void remove_chunk_cache(const InstallDir& install);

// The free space where staged files go, and a refusal naming what is needed and where when
// `needed` bytes do not fit.
std::expected<void, std::string> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t needed);

}  // namespace cairnlight::install
