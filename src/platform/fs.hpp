// File-system operations in the forms the launcher needs, each failing with the system error
// text: the operating system's description followed by " (os error N)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace cairnlight::platform {

// Creates `dir` and every missing parent with mode 0777 (less the umask); an existing
// directory is success.
std::expected<void, std::string> create_directories(const std::filesystem::path& dir);

enum class FileAccess {
  kShared,     // created 0666 (less the umask)
  kOwnerOnly,  // 0600, also when the file existed before with wider permissions
};

// Temporary files are named after the file they replace, with this suffix.
inline constexpr std::string_view kTempSuffix = ".tmp";

// The one atomic write of a whole file, through the fault seam: `bytes` go to the new file `temp`
// in `dir` (created with `mode`, or 0600 and then set to exactly `mode` when `exact_mode`),
// which is flushed and renamed to `name`; with `no_replace` the rename fails (kExists) rather
// than replace what has the name. On failure the temporary file is removed. The directory is
// not flushed: the caller decides whether that may fail it.
std::expected<void, Error> write_and_rename_at(int dir, const std::string& temp,
                                               const std::string& name, std::string_view bytes,
                                               unsigned mode, bool exact_mode, bool no_replace);

// Renames `from` to `to` unless something has that name already (kExists then).
std::expected<void, Error> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Replaces the file `name` in the directory `dir` with one holding `bytes`, atomically: written to
// "NAME.tmp" beside it, flushed, renamed over it, the directory flushed; a reader sees the old
// content or the new, never a part. A symbolic link or a directory at the path is refused with the
// system's text for opening it (ELOOP, EISDIR); other names of the old file keep its content.
std::expected<void, std::string> replace_file_at(int dir, const std::string& name,
                                                 std::string_view bytes,
                                                 FileAccess access = FileAccess::kShared);

// replace_file_at for a path. Owner-only files are created 0600 (also when the old file had
// wider permissions).
std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view bytes,
                                            FileAccess access = FileAccess::kShared);

// The whole content of `file`, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The whole content of one of the launcher's own small files, or nothing when it cannot be read
// or is not such a file: a symbolic link at its path is not followed, a FIFO or device there is
// neither waited on nor read, and a file larger than `max_bytes` is not read at all.
std::optional<std::string> read_own_file(const std::filesystem::path& file, std::size_t max_bytes);

// The one reader of a program's own small files (read_own_file, and the backend's
// read_regular_file): the whole content of the regular file `file`, never waiting on a FIFO or
// device there; `follow_links` says whether a link at the path is followed. Fails with the
// system error, or "not a regular file" / "larger than N bytes" (error number 0).
struct FileError {
  int error_number = 0;
  std::string text;
};
std::expected<std::string, FileError> read_small_file(const std::filesystem::path& file,
                                                      std::uint64_t max_bytes, bool follow_links);

// Whether `path` names a directory (through symbolic links).
bool is_directory(const std::filesystem::path& path);

// What lies below `dir`, directories left out; links are counted as themselves, never followed.
struct TreeSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
TreeSize tree_size(const std::filesystem::path& dir);

// Whether `file` names something; a symbolic link counts as itself, never followed.
bool exists(const std::filesystem::path& file);

// Adds execute permission for everyone to the mode of the regular file `file`. Never through a
// symbolic link at its path (the system's ELOOP text), and never to anything but a regular file
// (EACCES, the text execve gives for those, so the player reads what starting it would say).
std::expected<void, std::string> make_executable(const std::filesystem::path& file);

// Removes the name `file` (a link itself, not its target); nothing there is success.
std::expected<void, std::string> remove_file(const std::filesystem::path& file);

// Why a file could not be opened for a rewrite: the system error text, or a refusal because
// something other than a regular file of this user is at the path.
struct RewriteOpenError {
  std::string text;
  bool not_own_regular_file = false;
};

// Opens `file` for writing its whole content anew (created 0666 less the umask, otherwise
// truncated). Never writes through a symbolic link, never blocks on a FIFO, and refuses a file
// owned by another user, for paths in directories that others share. A file with other hard
// links is replaced by a new one rather than overwritten.
std::expected<UniqueFd, RewriteOpenError> open_for_rewrite(const std::filesystem::path& file);

// Opens an existing `file` of this user for reading its content and then writing on after it,
// with the same refusals as open_for_rewrite; a file with other hard links is refused too, since
// writing on would change their content.
std::expected<UniqueFd, RewriteOpenError> open_for_resume(const std::filesystem::path& file);

}  // namespace cairnlight::platform
