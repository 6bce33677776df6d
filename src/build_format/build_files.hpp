// What a build archive's files are: the entries the unpack leaves behind, by contained name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace cairnlight::zip {
class Directory;
}

namespace cairnlight::build_format {

// A file entry of a build archive as the unpack places it.
struct ArchiveFile {
  std::string name;  // contained path, "." and ".." resolved: where the unpack writes the file
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;

  bool operator==(const ArchiveFile&) const = default;
};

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

}  // namespace cairnlight::build_format
