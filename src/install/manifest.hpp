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

#include "build_format/build_files.hpp"
#include "build_format/names.hpp"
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

// The build format's rules, taken as the installer's own names.
using build_format::ArchiveFile;
using build_format::build_files;
using build_format::BuildFile;
using build_format::contained_file_path;
using build_format::is_contained_file_path;
using build_format::list_archive_files;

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

}  // namespace cairnlight::install
