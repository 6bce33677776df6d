/*
 * Opens a file under a directory by asking the kernel to confine the lookup, or by walking the
 * names itself when that call is refused. Both ways start from one descriptor for the directory,
 * so they resolve against the same place. Whatever opens is then checked to be a regular file and
 * switched back to blocking reads. Failures travel through errno until they become a FileError, so
 * no other call may come in between.
 */
#include "platform/beneath.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/error.hpp"

namespace cairnlight::platform {
namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

FileError last_file_error() {
  // Braces evaluate left to right, so errno is read before the text call can change it.
  return FileError{errno, last_system_error_text()};
}

// Where openat2 is missing (kernels before 5.6) or filtered out: one name at a time, each
// opened without following a link, ".." refused.
int open_by_walk(int dir, const std::string& relative) {
  UniqueFd current;
  int at = dir;
  std::string_view rest = relative;
  while (true) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    // An empty name comes from a leading, doubled or trailing slash: "a//b" gives "a", then "".
    if (name.empty() || name == "." || name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(at, name.c_str(), kFileFlags | O_NOFOLLOW);
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    // A link where a directory should be gives ENOTDIR with O_NOFOLLOW: say what it is.
    if (!next && errno == ENOTDIR) {
      struct stat info {};
      if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        errno = ELOOP;
      else
        errno = ENOTDIR;
    }
    if (!next) return -1;
    // `at` only borrows the descriptor `current` owns, so `current` must live until the next
    // openat.
    current = std::move(next);
    at = current.get();
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

std::expected<UniqueFd, FileError> open_beneath(const std::filesystem::path& dir,
                                                const std::string& relative) {
  UniqueFd base(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return std::unexpected(last_file_error());
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_by_walk(base.get(), relative);
  UniqueFd file(fd);
  if (!file) return std::unexpected(last_file_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_file_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileError{0, "not a regular file"});
  // The type is known to be regular by now, so reads no longer need O_NONBLOCK.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_file_error());
  return file;
}

}  // namespace cairnlight::platform
