// The chunk store beside the published builds: every file of a build cut into content-defined
// chunks, each stored once under DIR/chunks/ABCD/HASH.zst (see chunks/store.hpp), and the index
// that lists them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/zip/archive.hpp"

namespace cairnlight::devserver {

// The archive's copy while it is being written, read by the chunk store at the same time: a read
// waits until the copy has passed the bytes it asks for.
class GrowingFile : public zip::ByteStream {
 public:
  explicit GrowingFile(int fd) : fd_(fd) {}
  // The copy now holds `size` bytes.
  void advance(std::uint64_t size);
  // The copy is complete; or, with `whole` false, it stopped and reads past it fail.
  void end(bool whole);
  std::expected<void, std::string> read(std::uint64_t at, std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::uint64_t size_ = 0;
  bool ended_ = false;
};

// Reads every file entry of `archive` as the launcher's unpack names them, their bytes from
// `data`, cuts each into chunks, stores the chunks that DIR/chunks does not hold yet (each written
// under a temporary name and renamed, so a name in the store always holds its whole chunk) and
// flushes them to the disk. Returns the build's index as it lies on the host.
std::expected<std::vector<std::uint8_t>, std::string> store_build_chunks(
    const std::string& builds_dir, const zip::Archive& archive, zip::ByteStream& data,
    const std::string& version);

// Whether `copy` lays out the file entries as `archive` does (names, methods, sizes, CRC-32s
// and where their data lies), so that bytes read at those places of the copy are its entries.
std::expected<void, std::string> check_same_entries(const zip::Archive& archive,
                                                    const zip::Archive& copy);

}  // namespace cairnlight::devserver
