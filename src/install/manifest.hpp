// The install manifest: what the last successful install wrote, entry by entry, so that a later
// check can tell an intact install from a damaged one without the archive. It is a table of an
// SQLite database (install_state.sqlite) in the data directory beside the install directory, not
// in it, so that the build can never overwrite it; a change writes only the rows it changes, and
// a lookup reads only what it needs. The install's owner (install_dir.hpp) reads and writes it.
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

// Holds the manifest and a staged commit's journal (see internal/state_db.hpp).
inline constexpr std::string_view kStateDatabaseFileName = "install_state.sqlite";
// The manifest as earlier launchers wrote it (JSON): taken over once, see
// InstallDir::import_legacy_manifest.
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

}  // namespace cairnlight::install
