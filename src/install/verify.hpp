// Checking the installed files against the install manifest.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/install_dir.hpp"
#include "install/manifest.hpp"

namespace cairnlight::install {

enum class FileState { kIntact, kMissing, kDifferent };

struct FileProblem {
  std::string name;
  FileState state = FileState::kDifferent;
  std::string detail;  // what differs, or the system's error text
};

enum class VerifyMode {
  kQuick,  // size and file identity (size, modification time, inode) from the file's status
  kFull,   // every byte read, size and CRC-32 compared with the entry
};

// The files of `manifest` that are missing or different in the install, in manifest order.
std::vector<FileProblem> verify_files(const InstallDir& dir, const InstallManifest& manifest,
                                      VerifyMode mode);

struct VerifyResult {
  std::size_t files = 0;  // how many the manifest names
  std::vector<FileProblem> problems;
};
// verify_files over the entries as they are read, none kept: nothing when the manifest cannot be
// read to its end.
std::optional<VerifyResult> verify_manifest(const InstallDir& dir, ManifestReader& manifest,
                                            VerifyMode mode);

// The install's recorded files, each with whether the quick check finds it still the file
// written for it (`in_place`, one flag a row).
struct CheckedManifest {
  std::vector<ManifestEntry> rows;
  std::vector<bool> in_place;
};

// Reads the manifest of `dir` and quick-checks its files on threads of its own from its
// construction, while the caller goes on (an update fetches the build's directory meanwhile,
// and touches `dir` no more until wait() returned).
class ManifestCheck {
 public:
  explicit ManifestCheck(InstallDir& dir);
  ~ManifestCheck();
  ManifestCheck(const ManifestCheck&) = delete;
  ManifestCheck& operator=(const ManifestCheck&) = delete;

  // Once: nothing when the install is unknown (no state, another version, unreadable rows).
  std::optional<CheckedManifest> wait();

 private:
  void run();

  InstallDir& dir_;
  std::optional<CheckedManifest> result_;
  std::exception_ptr failure_;
  bool waited_ = false;
  std::thread thread_;
};

}  // namespace cairnlight::install
