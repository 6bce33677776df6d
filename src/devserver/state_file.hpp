// The backend's small files (accounts, build records, the latest pointer): read as regular
// files with a size cap, replaced whole by rename.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace cairnlight::devserver {

inline constexpr std::uint64_t kMaxSmallFile = 64 * 1024;

// Whole small file; `missing` is set instead of failing when it does not exist. A FIFO or
// device at the path is refused at once rather than read (or waited on).
std::expected<std::string, std::string> read_small_file(const std::string& path,
                                                        std::uint64_t limit,
                                                        bool* missing = nullptr);

// Replaces the file whole, readable by everyone (0644).
std::expected<void, std::string> replace_file(const std::string& path, const std::string& text);

// The action, a colon and the system's error text.
std::string system_error(const std::string& what);

}  // namespace cairnlight::devserver
