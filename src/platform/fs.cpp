#include "platform/fs.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dir.hpp"
#include "platform/sys.hpp"

namespace cairnlight::platform {

std::expected<void, std::string> create_directories(const std::filesystem::path& dir) {
  // Component by component, so that a file in the way reports "File exists" as mkdir does.
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (sys::mkdir(partial.c_str(), 0777) == 0) continue;
    int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(system_error_text(error));
  }
  return {};
}

std::expected<void, Error> write_and_rename_at(int dir, const std::string& temp,
                                               const std::string& name, std::string_view bytes,
                                               unsigned mode, bool exact_mode, bool no_replace) {
  UniqueFd fd(sys::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          exact_mode ? 0600 : mode_t(mode)));
  if (!fd) return std::unexpected(last_error());
  std::expected<void, Error> written;
  const auto failed = [&] { written = std::unexpected(last_error()); };
  if (exact_mode && sys::fchmod(fd.get(), mode_t(mode)) != 0) failed();
  if (written)
    if (auto all = write_all(fd.get(), bytes); !all)
      written = std::unexpected(Error{ErrorKind::kOther, all.error()});
  if (written && sys::fsync(fd.get()) != 0) failed();
  if (written)
    if (auto closed = fd.close(); !closed)
      written = std::unexpected(Error{ErrorKind::kOther, closed.error()});
  if (written && (no_replace ? sys::renameat_noreplace(dir, temp.c_str(), dir, name.c_str())
                             : sys::renameat(dir, temp.c_str(), dir, name.c_str())) != 0)
    failed();
  if (!written) {
    const int error = errno;
    (void)::unlinkat(dir, temp.c_str(), 0);
    errno = error;
  }
  return written;
}

std::expected<void, Error> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (sys::renameat_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> replace_file_at(int dir, const std::string& name,
                                                 std::string_view bytes, FileAccess access) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // The name is replaced, never written through; a link or a directory there is refused as
    // opening it for writing would refuse it.
    if (S_ISLNK(info.st_mode)) return std::unexpected(system_error_text(ELOOP));
    if (S_ISDIR(info.st_mode)) return std::unexpected(system_error_text(EISDIR));
  }
  const std::string temp = name + std::string(kTempSuffix);
  // A fresh temporary file every time: whatever lies under its name (left by a killed run, or a
  // planted link) is removed rather than written through.
  if (sys::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(last_system_error_text());
  const bool owner_only = access == FileAccess::kOwnerOnly;
  if (auto written = write_and_rename_at(dir, temp, name, bytes, owner_only ? 0600 : 0666,
                                         /*exact_mode=*/false, /*no_replace=*/false);
      !written)
    return std::unexpected(std::move(written.error().message));
  // The rename itself lasts only once the directory is on disk.
  if (sys::fsync(dir) != 0) return std::unexpected(last_system_error_text());
  return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view bytes, FileAccess access) {
  std::filesystem::path parent = file.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_system_error_text());
  return replace_file_at(dir.get(), file.filename().string(), bytes, access);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return read_all(fd.get());
}

std::expected<std::string, FileError> read_small_file(const std::filesystem::path& file,
                                                      std::uint64_t max_bytes, bool follow_links) {
  const auto failed = [] { return std::unexpected(FileError{errno, last_system_error_text()}); };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing
  // for the regular file read below.
  UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return failed();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileError{0, "not a regular file"});
  const auto too_large = [&] {
    return std::unexpected(FileError{0, "larger than " + std::to_string(max_bytes) + " bytes"});
  };
  if (std::uint64_t(info.st_size) > max_bytes) return too_large();
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed();
    if (got == 0) break;
    // Also refused when it grew past the cap since fstat.
    if (text.size() + std::size_t(got) > max_bytes) return too_large();
    text.append(buffer, std::size_t(got));
  }
  return text;
}

std::optional<std::string> read_own_file(const std::filesystem::path& file, std::size_t max_bytes) {
  auto text = read_small_file(file, max_bytes, /*follow_links=*/false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// The walk of tree_size: directories below the top, by their path relative to it, taken from a
// shared list by two threads; each adds what lies in one directory, one name at a time relative
// to it. Nearly all the time is the system's answer to a status per file, which two cores give
// in about half the time.
class TreeWalk {
 public:
  explicit TreeWalk(int root) : root_(root) { pending_.push_back({std::string(), 0}); }

  TreeSize run() {
    std::thread other;
    try {
      other = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // One thread then does it all.
    }
    work();
    if (other.joinable()) other.join();
    return total_;
  }

 private:
  struct Dir {
    std::string path;  // relative to the top, "" for the top itself
    int depth = 0;
  };

  void work() {
    TreeSize size;
    while (auto next = take()) {
      visit(*next, size);
      finished();
    }
    std::lock_guard lock(mutex_);
    total_.bytes += size.bytes;
    total_.files += size.files;
  }

  // The next directory to read; nothing once none is left and none is being read.
  std::optional<Dir> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
    if (pending_.empty()) return std::nullopt;
    Dir next = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return next;
  }

  void finished() {
    std::lock_guard lock(mutex_);
    --busy_;
    ready_.notify_all();
  }

  void add(Dir dir) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(dir));
    ready_.notify_one();
  }

  void visit(const Dir& dir, TreeSize& size) {
    // Far deeper than any build; a bound keeps a planted loop of bind mounts from recursing on.
    if (dir.depth > 256) return;
    UniqueFd fd(dir.path.empty()
                    ? ::dup(root_)
                    : ::openat(root_, dir.path.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    const auto below = [&](const char* name) {
      add({dir.path.empty() ? std::string(name) : dir.path + '/' + name, dir.depth + 1});
    };
    (void)for_each_child(fd.get(), [&](const char* name, unsigned char type) {
      if (type == DT_DIR) return below(name);
      struct stat info {};
      if (::fstatat(fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISDIR(info.st_mode)) return below(name);
      size.bytes += std::uint64_t(info.st_size);
      ++size.files;
    });
  }

  const int root_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Dir> pending_;
  int busy_ = 0;
  TreeSize total_;
};

}  // namespace

TreeSize tree_size(const std::filesystem::path& dir) {
  UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!root) return {};
  return TreeWalk(root.get()).run();
}

bool exists(const std::filesystem::path& file) {
  struct stat info;
  return ::lstat(file.c_str(), &info) == 0;
}

std::expected<void, std::string> make_executable(const std::filesystem::path& file) {
  // The type is checked and the mode changed on one open file, so nothing can be swapped in
  // between; O_NONBLOCK keeps a FIFO from blocking the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_system_error_text());
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected(system_error_text(EACCES));
  if (::fchmod(fd.get(), (info.st_mode & 07777) | 0111) != 0)
    return std::unexpected(last_system_error_text());
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& file) {
  struct stat info;
  if (::lstat(file.c_str(), &info) != 0) return {};
  if (sys::unlink(file.c_str()) != 0) return std::unexpected(last_system_error_text());
  return {};
}

std::expected<UniqueFd, RewriteOpenError> open_for_rewrite(const std::filesystem::path& file) {
  auto failed = [] { return std::unexpected(RewriteOpenError{last_system_error_text()}); };
  const auto refused = std::unexpected(RewriteOpenError{{}, true});
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  UniqueFd fd(
      sys::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    if (errno == ELOOP) return refused;
    return failed();
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return refused;
  if (info.st_nlink > 1) {
    // The data is shared with another name: truncating would destroy that name's content, so
    // this name gets a file of its own.
    fd.reset();
    if (sys::unlink(file.c_str()) != 0) return failed();
    fd.reset(sys::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return failed();
    return fd;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed();
  if (sys::ftruncate(fd.get(), 0) != 0) return failed();
  return fd;
}

std::expected<UniqueFd, RewriteOpenError> open_for_resume(const std::filesystem::path& file) {
  auto failed = [] { return std::unexpected(RewriteOpenError{last_system_error_text()}); };
  const auto refused = std::unexpected(RewriteOpenError{{}, true});
  UniqueFd fd(sys::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd) {
    if (errno == ELOOP) return refused;
    return failed();
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink > 1) return refused;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed();
  return fd;
}

}  // namespace cairnlight::platform
