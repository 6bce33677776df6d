// The chunk store beside the published builds: every file of a build cut into content-defined
// chunks, each stored once under DIR/chunks/ABCD/HASH.zst (see chunks/store.hpp), and the index
// that lists them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace cairnlight::devserver {

// Reads every file entry of the archive open on `archive_fd` as the launcher's unpack names
// them, cuts each into chunks, stores the chunks that DIR/chunks does not hold yet (each written
// under a temporary name and renamed, so a name in the store always holds its whole chunk) and
// flushes them to the disk. Returns the build's index as it lies on the host.
std::expected<std::vector<std::uint8_t>, std::string> store_build_chunks(
    const std::string& builds_dir, int archive_fd, const std::string& version);

}  // namespace cairnlight::devserver
