// Directory descriptors, and the files below them reached one name at a time without following
// symbolic links: what the installer walks an install directory with, so that neither an archive
// entry nor a link planted in the install can make a write land outside it.
//
// Calls that fail return an invalid descriptor, nothing, or -1 and leave errno set, so that the
// caller picks the error text. Every call that changes the disk goes through platform/sys.hpp
// (a test can make it fail), except discard_child, the cleanup after a failure.
// Replacing a file atomically below a descriptor: replace_file_at (platform/fs.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace cairnlight::platform {

// The directory at `path` (symbolic links in the path itself followed: it is the caller's own).
UniqueFd open_directory(const std::filesystem::path& path);
// The directory `name` in `parent`, never through a symbolic link.
UniqueFd open_child_directory(int parent, const char* name);
// Creates the directory `name` in `parent`, mode 0777 less the umask; 0 or -1.
int create_child_directory(int parent, const char* name);
// The status of `name` in `dir` itself (a link is not followed).
std::optional<struct stat> stat_child(int dir, const char* name);
// stat_child, with the failure's kind.
std::expected<struct stat, Error> child_status(int dir, const char* name);
// The status of what `path` names, through symbolic links.
std::optional<struct stat> stat_target(const std::filesystem::path& path);
// The status of `path` itself (a link is not followed).
std::optional<struct stat> stat_path(const std::filesystem::path& path);
// The status of the open file `fd`.
std::optional<struct stat> stat_open(int fd);
// Opens the file `name` in `dir` for reading: never through a link, never waiting on a FIFO.
UniqueFd open_child_for_reading(int dir, const char* name);
// open_child_for_reading, with the failure's kind.
std::expected<UniqueFd, Error> open_child_to_read(int dir, const char* name);
// Creates `name` in `dir` for writing (O_CREAT | O_EXCL, never through a link); `mode` less the
// umask.
UniqueFd create_child_file(int dir, const char* name, mode_t mode);
// An unnamed file in `dir`, read-write, owner-only, gone when closed (O_TMPFILE).
UniqueFd create_unnamed_file(int dir);
// Renames `from` in `from_dir` to `to` in `to_dir`, replacing a file there; 0 or -1.
int rename_child(int from_dir, const char* from, int to_dir, const char* to);
// Removes the file (or, with `directory`, the empty directory) `name` in `dir`; 0 or -1.
int remove_child(int dir, const char* name, bool directory = false);
// remove_child for cleaning up after a failure: its own failure is of no interest, and it is no
// fault-injection point, so that an injected failure stays the only one.
void discard_child(int dir, const char* name);
// Removes the directory `path` if it is empty; false otherwise. A cleanup: no fault-injection
// point.
bool remove_empty_directory(const std::filesystem::path& path);
// Calls `visit(name, type)` (type as readdir gives it, DT_UNKNOWN possible) for each entry of
// `dir` but "." and "..". `dir` stays usable. False when the directory cannot be read.
bool for_each_child(int dir,
                    const std::function<void(const char* name, unsigned char type)>& visit);
// for_each_child with the type looked up where the directory does not give it (DT_DIR or DT_REG;
// an entry that cannot be asked is left out).
bool for_each_child_typed(int dir,
                          const std::function<void(const char* name, unsigned char type)>& visit);

// Creates the directory `path` with `mode` (less the umask); 0 or -1.
int make_directory(const std::filesystem::path& path, mode_t mode);
// Creates a new directory from `pattern` (ending in XXXXXX, replaced in place); false on failure.
bool make_temp_directory(std::string& pattern);
// Sets the permission bits of `path` (links followed); 0 or -1.
int set_mode(const std::filesystem::path& path, mode_t mode);
// Creates the new file `path` (O_EXCL) for reading and writing.
UniqueFd create_file(const std::filesystem::path& path, mode_t mode);
// Flushes `fd` to the disk; 0 or -1.
int flush_to_disk(int fd);
// Flushes everything written to the file system that holds `fd` to the disk; 0 or -1. One call
// in place of a flush of each of many small files.
int flush_file_system(int fd);
// Has the disk start writing `fd` from `offset` on (`length` bytes, 0 for all) without waiting,
// so that a later flush finds little left to do. A hint: nothing fails.
void start_writing_out(int fd, std::uint64_t offset = 0, std::uint64_t length = 0);

// The bytes free for an unprivileged user on the file system of `path`.
std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path);

}  // namespace cairnlight::platform
