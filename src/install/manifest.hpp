// The install manifest: what the last successful install wrote, entry by entry, so that a later
// check can tell an intact install from a damaged one without the archive. It lies in the data
// directory beside the install directory, not in it, so that the build can never overwrite it.
//
// A missing or damaged manifest, or one written for another version than the recorded one, means
// the install is unknown; reading it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunks/index.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

inline constexpr std::string_view kManifestFileName = "install_manifest.json";
// A build of 100,000 files gives a manifest of about 15 MB; a larger file than this is not ours.
inline constexpr std::size_t kMaxManifestSize = std::size_t(256) << 20;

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

// A file of the build as the unpack leaves it, and the index of the entry that writes it.
struct BuildFile {
  std::size_t index = 0;
  ArchiveFile file;
};

// The directory's file entries as the unpack leaves them: names that are not contained and
// directories left out, and of several entries with the same target only the last, at the
// place of its first occurrence. Fails with the ZIP reader's message.
std::expected<std::vector<BuildFile>, std::string> build_files(const zip::Directory& directory);

// build_files of the archive at `archive`, without the indexes.
std::expected<std::vector<ArchiveFile>, std::string> list_archive_files(
    const std::filesystem::path& archive);

std::filesystem::path manifest_path(const std::filesystem::path& install_dir);

// The manifest, or nothing when it is missing or damaged.
std::optional<InstallManifest> read_install_manifest(const std::filesystem::path& install_dir);

// Replaces the manifest atomically (temporary file, flushed, renamed over it).
std::expected<void, std::string> write_install_manifest(const std::filesystem::path& install_dir,
                                                        const InstallManifest& manifest);

// Removes the manifest, making the install unknown; a missing one is success.
std::expected<void, std::string> forget_install_manifest(const std::filesystem::path& install_dir);

using FileHashesByName = std::unordered_map<std::string, FileHashes>;

// Reads the identity of each installed file of `files` and writes the manifest for `version`.
// Files found in `intact` (entries the caller has just checked) keep the identity given there;
// files named in `hashes` get those.
std::expected<void, std::string> record_installed_files(const std::filesystem::path& install_dir,
                                                        const std::string& version,
                                                        std::span<const ArchiveFile> files,
                                                        std::span<const ManifestEntry> intact = {},
                                                        const FileHashesByName& hashes = {});

// list_archive_files then record_installed_files: called after the archive was unpacked.
std::expected<void, std::string> record_install_manifest(const std::filesystem::path& archive,
                                                         const std::filesystem::path& install_dir,
                                                         const std::string& version);

// The manifest that describes the install in `install_dir`: nothing when there is none, it is
// damaged, or it was written for another version than the recorded one.
std::optional<InstallManifest> current_install_manifest(const std::filesystem::path& install_dir);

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

}  // namespace cairnlight::install
