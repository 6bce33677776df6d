// Regular files a program keeps its own state in: opened without blocking (a FIFO or device at
// the path is refused, never waited on), read with a size cap, and replaced whole by rename so
// that readers see the old or the new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/fs.hpp"

namespace cairnlight::platform {

// Opens `file` for reading (links followed) and checks that it is a regular file.
std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& file);

// The whole content of the regular file `file` (links followed), refused above `limit` bytes:
// read_small_file.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& file,
                                                        std::uint64_t limit);

// Writes `bytes` to a new file beside `file`, with `mode` whatever the umask, flushes it to disk
// and renames it over `file` (write_and_rename_at); on failure nothing is left behind and `file`
// is as it was.
std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view bytes, unsigned mode);

// Like replace_file, but never replaces: false (and nothing written) when `file` already
// exists, so that of several processes creating it at once exactly one wins.
std::expected<bool, std::string> write_file_once(const std::filesystem::path& file,
                                                 std::string_view bytes, unsigned mode);

// Flushes a directory's entries (after a rename into it); failures are ignored, as the data is
// already in place.
void sync_directory(const std::filesystem::path& dir);

}  // namespace cairnlight::platform
