// What an update that fetches the entries itself needs from the installer: the same containment
// rule, the same writers (entries whose bytes arrive in archive order), and a check, before
// anything is fetched, that the build's files can take their places.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "install/manifest.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

namespace unpack {
class Unpacker;
}

// Whether joining `name` below the install directory stays below it (as extract_zip decides).
bool is_contained(std::string_view name);

// Writes entries into `destination` as extract_zip does, decoding each on the calling thread as
// its bytes arrive.
class StreamUnpacker {
 public:
  explicit StreamUnpacker(const std::filesystem::path& destination);
  ~StreamUnpacker();
  StreamUnpacker(const StreamUnpacker&) = delete;
  StreamUnpacker& operator=(const StreamUnpacker&) = delete;

  // Writes the file entry `index` under `entry.name`, replacing whatever file was there.
  std::expected<void, std::string> file(std::size_t index, const zip::Entry& entry);

 private:
  std::unique_ptr<unpack::Unpacker> unpacker_;
};

// What a commit will do, tried first: the build's `directories` exist (or are made below
// `install_dir`), and no place of the `files` is taken by a directory or a symbolic link.
std::expected<void, std::string> check_places(const std::filesystem::path& install_dir,
                                              std::span<const std::string> directories,
                                              std::span<const BuildFile* const> files);

}  // namespace cairnlight::install
