// File-system operations in the forms the launcher needs, each failing with the system error
// text: the operating system's description followed by " (os error N)".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace cairnlight::platform {

std::string system_error_text(int error_number);
// The text for the current errno.
std::string last_system_error_text();

// Creates `dir` and every missing parent with mode 0777 (less the umask); an existing
// directory is success.
std::expected<void, std::string> create_directories(const std::filesystem::path& dir);

enum class FileAccess {
  kShared,      // created 0666 (less the umask)
  kOwnerOnly,   // 0600, also when the file existed before with wider permissions
};

// Writes `bytes` as the whole content of `file`: created if missing, otherwise truncated and
// rewritten in place. An owner-only file is narrowed to 0600 before anything is written to it.
std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view bytes,
                                            FileAccess access = FileAccess::kShared);

// The whole content of `file`, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace cairnlight::platform
