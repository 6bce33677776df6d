// Unpacking a downloaded build into the install directory.
//
// The archive comes from the network, so beyond skipping names that climb out of the destination
// every target is reached component by component from the destination's descriptor without
// following symbolic links: neither an entry nor a link planted in the install directory can
// make a write land outside it.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install.hpp"
#include "platform/fs.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;

// Entries up to this size are decoded into reused buffers and written (up to seven such buffers
// are live at once, see DecodeAhead); larger ones pass through one small buffer on their way to
// the file (Deflate64, which has only a whole-buffer decoder, through the target file's mapping),
// so neither private memory nor the resident set grows with the build.
constexpr std::uint64_t kBufferedLimit = std::uint64_t(2) << 20;
constexpr std::size_t kStreamBuffer = std::size_t(1) << 20;
// How much archive data is read between telling the kernel it may drop the archive's pages.
constexpr std::uint64_t kReleaseInterval = std::uint64_t(16) << 20;
// Open directory descriptors kept for reuse; the cache is emptied when it grows past this.
constexpr std::size_t kDirectoryCacheLimit = 256;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now so that a failing close (a deferred write error) can be reported.
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

template <typename Visit>
void for_each_component(std::string_view name, Visit visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    visit(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// Whether joining `name` below the destination stays below it: no NUL, no root or drive prefix,
// and never more ".." than names before them.
bool is_contained(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/') || name.starts_with('\\') || is_drive_prefix(name)) return false;
  long depth = 0;
  bool contained = true;
  for_each_component(name, [&](std::string_view component) {
    if (component.empty() || component == ".") return;
    if (component == "..") {
      if (depth == 0) contained = false;
      --depth;
    } else {
      ++depth;
    }
  });
  return contained;
}

// Directories below the destination, created on demand and opened without following links.
class DirectoryTree {
 public:
  explicit DirectoryTree(std::filesystem::path root) : root_path_(std::move(root)) {}

  // The descriptor of the directory made of `components`, creating what is missing.
  std::expected<int, std::string> open(const std::vector<std::string_view>& components) {
    if (root_.get() < 0) {
      if (auto ok = open_root(); !ok) return std::unexpected(ok.error());
    }
    if (components.empty()) return root_.get();

    // Keys are the resolved path with a "/" after each component; ends[i] is the length of the
    // key of the first i + 1 components.
    std::string key;
    std::vector<std::size_t> ends;
    ends.reserve(components.size());
    for (auto component : components) {
      key += component;
      key += '/';
      ends.push_back(key.size());
    }
    if (auto found = cache_.find(key); found != cache_.end()) return found->second.get();

    if (cache_.size() + components.size() > kDirectoryCacheLimit) cache_.clear();
    // Start from the deepest directory already open.
    int parent = root_.get();
    std::size_t depth = 0;
    for (std::size_t d = components.size() - 1; d > 0; --d) {
      if (auto found = cache_.find(key.substr(0, ends[d - 1])); found != cache_.end()) {
        parent = found->second.get();
        depth = d;
        break;
      }
    }
    for (; depth < components.size(); ++depth) {
      auto child = open_or_create(parent, components[depth]);
      if (!child) return std::unexpected(child.error());
      parent = child->get();
      cache_.insert_or_assign(key.substr(0, ends[depth]), std::move(*child));
    }
    return parent;
  }

 private:
  std::expected<void, std::string> open_root() {
    int fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (auto ok = platform::create_directories(root_path_); !ok) return ok;
      fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(last_system_error_text());
    root_ = Descriptor(fd);
    return {};
  }

  static std::expected<Descriptor, std::string> open_or_create(int parent, std::string_view name) {
    std::string component(name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, component.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(last_system_error_text());
      }
      fd = ::openat(parent, component.c_str(), kFlags);
    }
    if (fd < 0) {
      int error = errno;
      // A link where a directory should be reads as "not a directory"; say what it is.
      struct stat status {};
      if (error == ENOTDIR && ::fstatat(parent, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        error = ELOOP;
      }
      return std::unexpected(system_error_text(error));
    }
    return Descriptor(fd);
  }

  std::filesystem::path root_path_;
  Descriptor root_;
  std::unordered_map<std::string, Descriptor> cache_;
};

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error_text());
    }
    bytes = bytes.subspan(std::size_t(written));
  }
  return {};
}

// Entries the installer decodes into memory whole (the others are written straight from the
// archive, streamed, or decoded into the target's mapping).
bool decoded_in_memory(const zip::Entry& entry) {
  return !entry.is_directory && entry.method != zip::kStored && entry.size <= kBufferedLimit &&
         is_contained(entry.name);
}

// Decodes most of the in-memory entries on a second thread, in archive order, a bounded number
// ahead of the thread that creates and writes the files. Only decoding happens here: every file-system
// step, and so the order of effects and of failures, stays with the writing thread.
class DecodeAhead {
 public:
  struct Decoded {
    std::size_t index = 0;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::expected<void, std::string> result;
  };

  explicit DecodeAhead(const zip::Archive& archive) : archive_(archive) {
    for (std::size_t i = 0; i < kSlots; ++i) free_.emplace_back();
    thread_ = std::thread([this] { run(); });
  }
  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Which in-memory entries (counted from 0 in archive order) this thread decodes: two of every
  // three, since the writing thread also spends about a third of its time in the kernel.
  static bool decodes(std::size_t ordinal) { return ordinal % 3 != 0; }

  // The outcome for entry `index`, the next in-memory entry in order that this thread decodes.
  Decoded take(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty() || ready_.front().index != index) {
      Decoded lost;
      lost.index = index;
      lost.result = std::unexpected(std::string("the entry could not be decoded"));
      return lost;
    }
    Decoded decoded = std::move(ready_.front());
    ready_.pop_front();
    return decoded;
  }

  // Hands a buffer back for reuse.
  void give_back(Decoded decoded) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(decoded));
    }
    changed_.notify_all();
  }

 private:
  // At most this many decoded entries wait; each holds at most kBufferedLimit bytes.
  static constexpr std::size_t kSlots = 6;

  void run() {
    zip::Decoder decoder;
    std::size_t ordinal = 0;
    for (std::size_t index = 0; index < archive_.size(); ++index) {
      auto entry = archive_.open(index);
      if (!entry) break;  // the writing thread stops at this entry
      if (!decoded_in_memory(*entry) || !decodes(ordinal++)) continue;
      Decoded slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) break;
        slot = std::move(free_.front());
        free_.pop_front();
      }
      slot.index = index;
      slot.size = std::size_t(entry->size);
      if (slot.capacity < slot.size) {
        slot.capacity = std::max<std::size_t>(slot.size, std::min<std::size_t>(2 * slot.capacity, kBufferedLimit));
        slot.buffer.reset(new std::uint8_t[slot.capacity]);
      }
      slot.result = decoder.decode(*entry, {slot.buffer.get(), slot.size});
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(slot));
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  const zip::Archive& archive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Decoded> free_;
  std::deque<Decoded> ready_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

class Unpacker {
 public:
  Unpacker(const std::filesystem::path& destination, const zip::Archive& archive)
      : tree_(destination), ahead_(archive) {}

  std::expected<void, std::string> directory(std::string_view name) {
    auto fd = open_directory(name);
    if (!fd) return std::unexpected(fd.error());
    return {};
  }

  std::expected<void, std::string> file(std::size_t index, const zip::Entry& entry) {
    std::string_view name = entry.name;
    std::size_t slash = name.rfind('/');
    std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto parent = open_directory(slash == std::string_view::npos ? "" : name.substr(0, slash));
    if (!parent) return std::unexpected(parent.error());
    // These name the directory itself, which cannot be opened as a file.
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(system_error_text(EISDIR));

    bool streamed = entry.size > kBufferedLimit && zip::Decoder::streams(entry);
    bool mapped = entry.size > kBufferedLimit && !streamed;
    std::string leaf_name(leaf);
    // An existing file is rewritten in place and then cut to the new size instead of being
    // truncated first: the end result is the same, but ext4 flushes every file that was truncated
    // to zero and rewritten when it is closed, which makes an update over an installed build
    // several times slower. O_NONBLOCK keeps a FIFO in the way from blocking the unpack.
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(*parent, leaf_name.c_str(), (mapped ? O_RDWR : O_WRONLY) | kFlags, 0666);
    if (fd < 0 && mapped && errno == EACCES) {
      // A write-only file can still be rewritten, just not through a mapping.
      mapped = false;
      fd = ::openat(*parent, leaf_name.c_str(), O_WRONLY | kFlags, 0666);
    }
    if (fd < 0) return std::unexpected(last_system_error_text());
    Descriptor file(fd);

    std::expected<void, std::string> copied = mapped     ? decode_into_file(entry, fd)
                                              : streamed ? stream_into_file(entry, fd)
                                                         : decode_and_write(index, entry, fd);
    if (copied && ::ftruncate(fd, off_t(entry.size)) != 0) {
      copied = std::unexpected(last_system_error_text());
    }
    if (!copied) {
      // As if truncated on opening: no old bytes and nothing unverified stay behind.
      (void)::ftruncate(fd, 0);
      return copied;
    }
    if (!file.close()) return std::unexpected(last_system_error_text());
    return {};
  }

 private:
  // Creates and opens the directory a contained path names. Every directory the path passes
  // through is created, also those that a later ".." leaves again, as a path resolution that
  // creates missing parents would; resolving ".." by name matches the kernel since no
  // component on the way is a link.
  std::expected<int, std::string> open_directory(std::string_view path) {
    std::vector<std::string_view> components;
    std::expected<int, std::string> opened;
    for_each_component(path, [&](std::string_view component) {
      if (!opened || component.empty() || component == ".") return;
      if (component == "..") {
        if (components.empty()) return;
        opened = tree_.open(components);
        components.pop_back();
      } else {
        components.push_back(component);
      }
    });
    if (!opened) return opened;
    return tree_.open(components);
  }

  std::expected<void, std::string> decode_and_write(std::size_t index, const zip::Entry& entry,
                                                    int fd) {
    if (entry.method == zip::kStored) {
      // Verified before a byte is written, straight from the archive's mapping.
      if (auto ok = zip::check_crc(entry, zip::crc32(entry.data)); !ok) return ok;
      return write_all(fd, entry.data);
    }
    if (decoded_in_memory(entry)) {
      if (!DecodeAhead::decodes(ordinal_++)) {
        if (entry.size > buffer_size_) {
          buffer_size_ = std::max<std::size_t>(entry.size, std::min<std::size_t>(2 * buffer_size_, kBufferedLimit));
          buffer_.reset(new std::uint8_t[buffer_size_]);
        }
        std::span<std::uint8_t> out(buffer_.get(), std::size_t(entry.size));
        if (auto decoded = decoder_.decode(entry, out); !decoded) return decoded;
        return write_all(fd, out);
      }
      auto decoded = ahead_.take(index);
      auto written = decoded.result ? write_all(fd, {decoded.buffer.get(), decoded.size})
                                    : decoded.result;
      ahead_.give_back(std::move(decoded));
      return written;
    }
    // Only a large entry that cannot be streamed, whose file refuses read access, gets here: no
    // way around holding it in memory.
    std::unique_ptr<std::uint8_t[]> whole(new (std::nothrow) std::uint8_t[entry.size]);
    if (!whole) return std::unexpected(system_error_text(ENOMEM));
    std::span<std::uint8_t> out(whole.get(), std::size_t(entry.size));
    if (auto decoded = decoder_.decode(entry, out); !decoded) return decoded;
    return write_all(fd, out);
  }

  std::expected<void, std::string> stream_into_file(const zip::Entry& entry, int fd) {
    if (!stream_buffer_) stream_buffer_.reset(new std::uint8_t[kStreamBuffer]);
    return decoder_.stream(
        entry, {stream_buffer_.get(), kStreamBuffer},
        [fd](std::span<const std::uint8_t> piece) { return write_all(fd, piece); });
  }

  std::expected<void, std::string> decode_into_file(const zip::Entry& entry, int fd) {
    // Reserving the blocks first turns a full disk into an error here rather than a fault
    // while writing through the mapping.
    if (int error = ::posix_fallocate(fd, 0, off_t(entry.size)); error != 0) {
      return std::unexpected(system_error_text(error));
    }
    void* map = ::mmap(nullptr, entry.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(last_system_error_text());
    auto decoded =
        decoder_.decode(entry, {static_cast<std::uint8_t*>(map), std::size_t(entry.size)});
    ::munmap(map, entry.size);
    return decoded;
  }

  DirectoryTree tree_;
  zip::Decoder decoder_;
  DecodeAhead ahead_;
  std::size_t ordinal_ = 0;  // of the next in-memory entry
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_size_ = 0;
  std::unique_ptr<std::uint8_t[]> stream_buffer_;
};

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_system_error_text());
  auto archive = zip::Archive::read(fd);
  ::close(fd);
  if (!archive) return std::unexpected(archive.error());

  Unpacker unpacker(destination, *archive);
  std::uint64_t read_since_release = 0;
  for (std::size_t index = 0; index < archive->size(); ++index) {
    auto entry = archive->open(index);
    if (!entry) return std::unexpected(entry.error());
    if (!is_contained(entry->name)) continue;
    auto done = entry->is_directory ? unpacker.directory(entry->name) : unpacker.file(index, *entry);
    if (!done) return done;
    read_since_release += entry->data.size();
    if (read_since_release >= kReleaseInterval) {
      archive->release_pages();
      read_since_release = 0;
    }
  }
  return {};
}

}  // namespace cairnlight::install
