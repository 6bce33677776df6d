/*
 * Wraps the file calls for directories and their entries, mostly one system call per function.
 * Calls relative to a directory descriptor take a single name and do not follow a link there, so a
 * caller can descend step by step, each opened child serving as the next parent. Results come
 * straight from the system call, and errno must be read before anything else runs. The two walkers
 * build on each other: the typed one fills in missing entry types through stat_child.
 */
#include "platform/dir.hpp"

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/error.hpp"
#include "platform/sys.hpp"

namespace cairnlight::platform {

UniqueFd open_directory(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_child_directory(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int create_child_directory(int parent, const char* name) {
  return sys::mkdirat(parent, name, 0777);
}

std::optional<struct stat> stat_child(int dir, const char* name) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

std::expected<struct stat, Error> child_status(int dir, const char* name) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return info;
}

std::optional<struct stat> stat_target(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<struct stat> stat_open(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return info;
}

UniqueFd open_child_for_reading(int dir, const char* name) {
  // O_NONBLOCK stays set on the returned descriptor, and the file type is not checked here, so a
  // caller that needs a regular file must ask stat_open.
  return UniqueFd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::expected<UniqueFd, Error> open_child_to_read(int dir, const char* name) {
  UniqueFd fd = open_child_for_reading(dir, name);
  if (!fd) return std::unexpected(last_error());
  return fd;
}

UniqueFd create_child_file(int dir, const char* name, mode_t mode) {
  // With O_EXCL an existing name fails with EEXIST, even when it is a dangling link.
  return UniqueFd(
      sys::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd create_unnamed_file(int dir) {
  // O_TMPFILE takes a directory rather than a file name, and "." relative to `dir` is that
  // directory itself.
  return UniqueFd(sys::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

int rename_child(int from_dir, const char* from, int to_dir, const char* to) {
  return sys::renameat(from_dir, from, to_dir, to);
}

int remove_child(int dir, const char* name, bool directory) {
  // The flag must match the entry: a directory is not removed without AT_REMOVEDIR, nor a file
  // with it.
  return sys::unlinkat(dir, name, directory ? AT_REMOVEDIR : 0);
}

void discard_child(int dir, const char* name) {
  (void)::unlinkat(dir, name, 0);
}

bool remove_empty_directory(const std::filesystem::path& path) {
  return ::rmdir(path.c_str()) == 0;
}

int make_directory(const std::filesystem::path& path, mode_t mode) {
  return sys::mkdir(path.c_str(), mode);
}

bool make_temp_directory(std::string& pattern) {
  // mkdtemp overwrites the six X characters in the string's own buffer, so the length stays the
  // same.
  return ::mkdtemp(pattern.data()) != nullptr;
}

int set_mode(const std::filesystem::path& path, mode_t mode) {
  return ::chmod(path.c_str(), mode);
}

UniqueFd create_file(const std::filesystem::path& path, mode_t mode) {
  return UniqueFd(sys::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
}

int flush_to_disk(int fd) {
  return sys::fsync(fd);
}

int flush_file_system(int fd) {
  return sys::syncfs(fd);
}

// This starts writeback of dirty pages only; it flushes neither metadata nor the disk's cache, so
// it cannot replace flush_to_disk.
void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

bool for_each_child(int dir,
                    const std::function<void(const char* name, unsigned char type)>& visit) {
  // closedir also closes the descriptor its stream was built on, so the stream gets a duplicate
  // and the caller keeps `dir`. The shared position means that walking the same descriptor again
  // from within `visit` would disturb this walk.
  int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* stream = ::fdopendir(copy);
  // fdopendir takes over the descriptor only when it succeeds, so on failure the duplicate must be
  // closed here.
  if (!stream) {
    ::close(copy);
    return false;
  }
  // The duplicate shares the position: start from the top whatever was read before.
  ::rewinddir(stream);
  while (dirent* child = ::readdir(stream)) {
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    // The name lives in the stream's buffer and may be overwritten by the next readdir, so `visit`
    // must copy it to keep it.
    visit(child->d_name, child->d_type);
  }
  ::closedir(stream);
  return true;
}

bool for_each_child_typed(int dir,
                          const std::function<void(const char* name, unsigned char type)>& visit) {
  return for_each_child(dir, [&](const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      auto info = stat_child(dir, name);
      // This leaves only the callback: the entry is skipped and the walk goes on.
      if (!info) return;
      // stat_child does not follow links, so a link to a directory becomes DT_REG here and is not
      // taken for a directory.
      type = S_ISDIR(info->st_mode) ? DT_DIR : DT_REG;
    }
    visit(name, type);
  });
}

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(last_system_error_text());
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Widening both
  // factors first keeps the product from overflowing where the fields are narrower.
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

}  // namespace cairnlight::platform
