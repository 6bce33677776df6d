// What an update that fetches the entries itself needs from the installer: the same containment
// rule, the same writers (entries whose bytes arrive in archive order), and a check, before
// anything is fetched, that the build's files can take their places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/manifest.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

class InstallDir;

namespace unpack {
class DecodeWorkers;
class Unpacker;
}  // namespace unpack

// Whether joining `name` below the install directory stays below it (as extract_zip decides).
bool is_contained(std::string_view name);

// Writes entries into `destination` as extract_zip does. The entries whose compressed bytes the
// caller holds in memory are decoded, checked and written to temporary files on worker threads
// (both cores) meanwhile; the others on the calling thread as their bytes arrive. Each file takes
// its name on the calling thread, in the order the entries are written: a failure leaves nothing
// named after the entry that failed.
class StreamUnpacker {
 public:
  // Bytes (compressed and decoded) of the entries handed to the workers and not yet written, above
  // which the caller writes before it hands over more.
  static constexpr std::uint64_t kHeldLimit = std::uint64_t(16) << 20;

  explicit StreamUnpacker(const std::filesystem::path& destination);
  ~StreamUnpacker();
  StreamUnpacker(const StreamUnpacker&) = delete;
  StreamUnpacker& operator=(const StreamUnpacker&) = delete;

  // Whether the entry is small enough to be decoded by the workers from its bytes in memory.
  static bool decodes_apart(const zip::Entry& entry);
  // Starts writing `entry` (decodes_apart), whose compressed bytes are the `size` bytes of
  // `input`, on a worker: the failure of its directory, as file() would report it, comes now.
  std::expected<void, std::string> decode_apart(std::size_t index, zip::Entry entry,
                                                std::unique_ptr<std::uint8_t[]> input,
                                                std::size_t size);

  // Writes the file entry `index` under `entry.name`, replacing whatever file was there (an entry
  // given to decode_apart is taken from the workers and renamed into place).
  std::expected<void, std::string> file(std::size_t index, const zip::Entry& entry);

 private:
  std::unique_ptr<unpack::Unpacker> unpacker_;
  // Gone first: the workers write into the unpacker's directories.
  std::unique_ptr<unpack::DecodeWorkers> workers_;
};

// What a commit will do, tried first: the build's `directories` exist (or are made below
// the install), and no place of the `files` is taken by a directory or a symbolic link.
std::expected<void, std::string> check_places(const InstallDir& dir,
                                              std::span<const std::string> directories,
                                              std::span<const BuildFile* const> files);

}  // namespace cairnlight::install
