// The install manifest: what the last successful install wrote, entry by entry, so that a later
// check can tell an intact install from a damaged one without the archive. It is a table of an
// SQLite database (install_state.sqlite) in the data directory beside the install directory, not
// in it, so that the build can never overwrite it; a change writes only the rows it changes, and
// a lookup reads only what it needs.
//
// A missing or damaged database, or one written for another version than the recorded one, means
// the install is unknown; reading it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chunks/index.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

inline constexpr std::string_view kManifestFileName = "install_state.sqlite";
// The manifest as earlier launchers wrote it (JSON): taken over once, see import_legacy_manifest.
inline constexpr std::string_view kLegacyManifestFileName = "install_manifest.json";
// A build of 100,000 files gives a JSON manifest of about 15 MB; a larger file is not ours.
inline constexpr std::size_t kMaxLegacyManifestSize = std::size_t(256) << 20;

// A file entry of a build archive as the unpack places it.
struct ArchiveFile {
  std::string name;  // contained path, "." and ".." resolved: where the unpack writes the file
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;

  bool operator==(const ArchiveFile&) const = default;
};

// What the build's index says of a file: kept for the files an install took from a build that
// came with one, so that a later update can find chunks it already has and a full verify can
// check the SHA-256.
struct FileHashes {
  platform::Sha256Digest sha256{};
  std::vector<chunks::ChunkRef> chunks;

  bool operator==(const FileHashes&) const = default;
};

// One installed file: the archive's entry and the identity of the file written for it.
struct ManifestEntry {
  ArchiveFile entry;
  std::uint64_t file_size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::optional<FileHashes> hashes;

  bool operator==(const ManifestEntry&) const = default;
};

struct InstallManifest {
  std::string version;
  std::vector<ManifestEntry> entries;

  bool operator==(const InstallManifest&) const = default;
};

// The path the unpack writes an entry named `name` to, relative to the install directory, with
// "." and ".." resolved by name; nothing when the unpack skips the name (it would leave the
// install directory) or cannot write a file there (it names a directory).
std::optional<std::string> contained_file_path(std::string_view name);

// Whether `name` is its own contained file path (what the unpack writes and the manifest records),
// asked without building the path.
bool is_contained_file_path(std::string_view name);

// A file of the build as the unpack leaves it, and the index of the entry that writes it.
struct BuildFile {
  std::size_t index = 0;
  ArchiveFile file;
};

// The directory's file entries as the unpack leaves them: names that are not contained and
// directories left out, and of several entries with the same target only the last, at the
// place of its first occurrence. Fails with the ZIP reader's message. With `directories`, the
// names of its contained directory entries are added there, in directory order.
std::expected<std::vector<BuildFile>, std::string> build_files(
    const zip::Directory& directory, std::vector<std::string>* directories = nullptr);

// build_files of the archive at `archive`, without the indexes.
std::expected<std::vector<ArchiveFile>, std::string> list_archive_files(
    const std::filesystem::path& archive);

std::filesystem::path manifest_path(const std::filesystem::path& install_dir);

// The manifest, or nothing when it is missing or damaged.
std::optional<InstallManifest> read_install_manifest(const std::filesystem::path& install_dir);

// Replaces the manifest's rows and version in one transaction.
std::expected<void, std::string> write_install_manifest(const std::filesystem::path& install_dir,
                                                        const InstallManifest& manifest);

// Removes the manifest (the database, and a JSON one an earlier launcher left), making the
// install unknown; a missing one is success.
std::expected<void, std::string> forget_install_manifest(const std::filesystem::path& install_dir);

// Reads the identity of each installed file of `files` and writes the manifest for `version`.
// Files found in `intact` (entries the caller has just checked) keep the identity given there.
std::expected<void, std::string> record_installed_files(const std::filesystem::path& install_dir,
                                                        const std::string& version,
                                                        std::span<const ArchiveFile> files,
                                                        std::span<const ManifestEntry> intact = {});

// list_archive_files then record_installed_files: called after the archive was unpacked.
std::expected<void, std::string> record_install_manifest(const std::filesystem::path& archive,
                                                         const std::filesystem::path& install_dir,
                                                         const std::string& version);

// The manifest that describes the install in `install_dir`: nothing when there is none, it is
// damaged, or it was written for another version than the recorded one.
std::optional<InstallManifest> current_install_manifest(const std::filesystem::path& install_dir);

// Takes over the JSON manifest an earlier launcher left when there is no database yet (so that
// an installed player's next update still checks files by their identity), then removes it. The
// caller holds the update lock. A damaged one is removed all the same.
void import_legacy_manifest(const std::filesystem::path& install_dir);

// The manifest of the install in `install_dir` (as current_install_manifest), open for reading
// only what a caller needs: one entry by name, or every entry in one pass.
class InstallState {
 public:
  // Nothing when the install is unknown.
  static std::optional<InstallState> open_current(const std::filesystem::path& install_dir);
  ~InstallState();
  InstallState(InstallState&&) noexcept;
  InstallState& operator=(InstallState&&) noexcept;

  const std::string& version() const;
  // The entry named `name`; nothing when there is none or it cannot be read.
  std::optional<ManifestEntry> find(std::string_view name);
  // How many files the manifest lists, to make room for them; 0 when it cannot be read.
  std::size_t count();
  // Calls `visit` with each entry in manifest order. False when the manifest cannot be read to
  // its end or holds an entry that is not ours: the install is then unknown.
  bool for_each(const std::function<void(ManifestEntry&)>& visit);

 private:
  struct Impl;
  explicit InstallState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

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

// The manifest's files that are missing or different in `install_dir`, in manifest order.
std::vector<FileProblem> verify_install(const std::filesystem::path& install_dir,
                                        const InstallManifest& manifest, VerifyMode mode);

struct VerifyResult {
  std::size_t files = 0;  // how many the manifest names
  std::vector<FileProblem> problems;
};
// verify_install over the entries as they are read, none kept: nothing when the manifest cannot
// be read to its end.
std::optional<VerifyResult> verify_install(const std::filesystem::path& install_dir,
                                           InstallState& state, VerifyMode mode);

// The install's recorded files, each with whether the quick check finds it still the file
// written for it (`in_place`, one flag a row).
struct RecordedFiles {
  std::vector<ManifestEntry> rows;
  std::vector<bool> in_place;
};

// Reads the recorded files of the install in `install_dir` and quick-checks them on threads of
// its own from its construction, while the caller goes on (an update fetches the build's
// directory meanwhile). The caller holds the update lock until wait() returned.
class RecordedCheck {
 public:
  explicit RecordedCheck(std::filesystem::path install_dir);
  ~RecordedCheck();
  RecordedCheck(const RecordedCheck&) = delete;
  RecordedCheck& operator=(const RecordedCheck&) = delete;

  // Once: nothing when the install is unknown (no state, another version, unreadable rows).
  std::optional<RecordedFiles> wait();

 private:
  void run();

  std::filesystem::path install_dir_;
  std::optional<RecordedFiles> result_;
  std::exception_ptr failure_;
  bool waited_ = false;
  std::thread thread_;
};

}  // namespace cairnlight::install
