#include "chunk_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "build_format/build_files.hpp"
#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "platform/dir.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/sha256.hpp"
#include "platform/sys.hpp"
#include "platform/zip/archive.hpp"
#include "state_file.hpp"

namespace cairnlight::devserver {
namespace {

// Decoded bytes handed to the chunker at a time.
constexpr std::size_t kDecodePiece = 1 << 20;
// Chunks waiting for a worker: bounds the memory (at most this many times kMaxChunk).
constexpr std::size_t kQueuedChunks = 64;
// Stored bytes after which the disk is set to writing the store out while the cutting goes on.
constexpr std::uint64_t kWriteOutStep = std::uint64_t(128) << 20;

struct Job {
  std::vector<std::uint8_t> bytes;
  chunks::ChunkRef* slot;  // where the worker puts the chunk's hash and size
};

struct DigestHash {
  std::size_t operator()(const platform::Sha256Digest& digest) const {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

// Flushes the store to the disk in the background as it grows, so that the flush that must come
// before the index finds little left to do. Only that last flush counts: this one holds its own
// descriptor of the store, so that a write error it meets is still reported to the last one
// (each open file learns of a file system's write errors once).
class WriteOut {
 public:
  explicit WriteOut(const std::string& store_dir)
      : fd_(platform::open_directory(store_dir)), thread_([this] { run(); }) {}
  ~WriteOut() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    more_.notify_one();
    thread_.join();
  }

  void stored(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      stored_ += bytes;
      if (stored_ - flushed_ < kWriteOutStep) return;
    }
    more_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      more_.wait(lock, [&] { return stopping_ || stored_ - flushed_ >= kWriteOutStep; });
      if (stopping_) return;
      flushed_ = stored_;
      lock.unlock();
      if (fd_) (void)platform::flush_file_system(fd_.get());
      lock.lock();
    }
  }

  platform::UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::uint64_t stored_ = 0, flushed_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

// Chunks cut by the reading thread, hashed, compressed and written by the workers.
class ChunkWriter {
 public:
  ChunkWriter(int store_fd, WriteOut& write_out, unsigned workers)
      : store_fd_(store_fd), write_out_(write_out) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ChunkWriter() { close(); }

  // False once a worker failed: the caller stops reading.
  bool push(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kQueuedChunks || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // Waits for every chunk pushed; the first failure, if any.
  std::optional<std::string> close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return error_;
  }

 private:
  void work() {
    // One buffer for the stored form of every chunk this worker writes.
    std::vector<std::uint8_t> frame(chunks::compressed_bound(chunks::kMaxChunk));
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_ || failed_; });
        if (failed_ || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      *job.slot = {platform::sha256(job.bytes), static_cast<std::uint32_t>(job.bytes.size())};
      {
        // A chunk that appears twice in the build is written once.
        std::lock_guard lock(mutex_);
        if (!claimed_.insert(job.slot->hash).second) continue;
      }
      if (auto stored = store(job.bytes, job.slot->hash, frame); !stored) {
        std::lock_guard lock(mutex_);
        if (!failed_) error_ = stored.error();
        failed_ = true;
        room_.notify_all();
        ready_.notify_all();
        return;
      }
    }
  }

  std::expected<void, std::string> store(std::span<const std::uint8_t> bytes,
                                         const platform::Sha256Digest& hash,
                                         std::span<std::uint8_t> frame) {
    const std::string hex = platform::to_hex(hash);
    const std::string directory = hex.substr(0, 4);
    const std::string name = hex + ".zst";
    const std::string path = chunks::chunk_path(hash);
    platform::UniqueFd dir = platform::open_child_directory(store_fd_, directory.c_str());
    if (!dir) {
      if (platform::create_child_directory(store_fd_, directory.c_str()) != 0 && errno != EEXIST)
        return std::unexpected(system_error("cannot create the store's directory " + directory));
      dir = platform::open_child_directory(store_fd_, directory.c_str());
      if (!dir)
        return std::unexpected(system_error("cannot open the store's directory " + directory));
      // Readable by a static host whatever the umask (a service's is often 0077).
      if (platform::sys::fchmod(dir.get(), 0755) != 0)
        return std::unexpected(system_error("cannot open the store's directory " + directory));
    }
    // A chunk already stored is kept; an empty file (left by a crash before its data reached
    // the disk) is written again.
    if (auto st = platform::stat_child(dir.get(), name.c_str());
        st && S_ISREG(st->st_mode) && st->st_size > 0)
      return {};
    const std::span<const std::uint8_t> stored =
        frame.first(chunks::compress_chunk_into(bytes, frame));
    // Temporary names start with a dot: never taken for a chunk, and unique to this process.
    const std::string temporary = "." + name + "." + std::to_string(::getpid());
    platform::UniqueFd file = platform::create_child_file(dir.get(), temporary.c_str(), 0644);
    if (!file && errno == EEXIST) {
      // Left by an earlier process of this id.
      platform::discard_child(dir.get(), temporary.c_str());
      file = platform::create_child_file(dir.get(), temporary.c_str(), 0644);
    }
    if (!file || platform::sys::fchmod(file.get(), 0644) != 0) {
      const std::string error = system_error("cannot write the chunk " + path);
      if (file) platform::discard_child(dir.get(), temporary.c_str());
      return std::unexpected(error);
    }
    auto written = platform::write_all(
        file.get(), std::span(reinterpret_cast<const char*>(stored.data()), stored.size()));
    file.reset();
    if (!written ||
        platform::rename_child(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
      const std::string error = written ? system_error("cannot store the chunk " + path)
                                        : "cannot write the chunk " + path + ": " + written.error();
      platform::discard_child(dir.get(), temporary.c_str());
      return std::unexpected(error);
    }
    write_out_.stored(stored.size());
    return {};
  }

  int store_fd_;
  WriteOut& write_out_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> queue_;
  std::unordered_set<platform::Sha256Digest, DigestHash> claimed_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<std::string> error_;
  std::vector<std::thread> threads_;
};

std::string too_large_to_decode(std::uint64_t size) {
  return "too large to decode in memory (" + std::to_string(size) + " bytes)";
}

// Reads one entry, hashing it whole and handing its chunks to the writer.
class FileCutter {
 public:
  FileCutter(ChunkWriter& writer, std::deque<chunks::ChunkRef>& refs)
      : writer_(writer), refs_(refs) {}

  bool take(std::span<const std::uint8_t> piece) {
    file_hash_.update(piece);
    for (std::size_t length : chunker_.feed(piece)) {
      const std::size_t needed = length - pending_.size();
      pending_.insert(pending_.end(), piece.begin(), piece.begin() + needed);
      piece = piece.subspan(needed);
      if (!emit()) return false;
    }
    pending_.insert(pending_.end(), piece.begin(), piece.end());
    return true;
  }

  // The file's SHA-256, after its last chunk was handed on.
  std::optional<platform::Sha256Digest> finish() {
    if (chunker_.finish() > 0 && !emit()) return std::nullopt;
    return file_hash_.finish();
  }

 private:
  bool emit() {
    refs_.emplace_back();
    Job job{std::move(pending_), &refs_.back()};
    pending_ = {};
    pending_.reserve(chunks::kAvgChunk * 2);
    return writer_.push(std::move(job));
  }

  ChunkWriter& writer_;
  std::deque<chunks::ChunkRef>& refs_;
  chunks::Chunker chunker_;
  platform::Sha256 file_hash_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace

void GrowingFile::advance(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  grown_.notify_all();
}

void GrowingFile::end(bool whole) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!whole) size_ = 0;
  }
  grown_.notify_all();
}

std::expected<void, std::string> GrowingFile::read(std::uint64_t at, std::span<std::uint8_t> out) {
  {
    std::unique_lock lock(mutex_);
    grown_.wait(lock, [&] { return ended_ || size_ >= at + out.size(); });
    if (size_ < at + out.size()) return std::unexpected(platform::system_error_text(EIO));
  }
  zip::Data data;
  data.fd = fd_;
  return data.read(at, out);
}

std::expected<void, std::string> check_same_entries(const zip::Archive& archive,
                                                    const zip::Archive& copy) {
  auto files = build_format::build_files(archive.directory());
  auto copied = build_format::build_files(copy.directory());
  if (!files || !copied) return std::unexpected(!files ? files.error() : copied.error());
  auto same = [](const build_format::BuildFile& a, const build_format::BuildFile& b) {
    return a.index == b.index && a.file == b.file;
  };
  if (!std::ranges::equal(*files, *copied, same))
    return std::unexpected(std::string("its files differ"));
  for (const build_format::BuildFile& file : *files) {
    auto a = archive.open(file.index);
    auto b = copy.open(file.index);
    if (!a || !b) return std::unexpected(file.file.name + ": " + (!a ? a.error() : b.error()));
    if (a->method != b->method || a->flags != b->flags || a->data.offset != b->data.offset ||
        a->data.size != b->data.size)
      return std::unexpected(file.file.name + " lies elsewhere");
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> store_build_chunks(
    const std::string& builds_dir, const zip::Archive& archive, zip::ByteStream& data,
    const std::string& version) {
  auto files = build_format::build_files(archive.directory());
  if (!files) return std::unexpected("not a ZIP archive: " + files.error());

  const std::string store_dir = builds_dir + "/" + std::string(chunks::kStoreDirName);
  if (platform::make_directory(store_dir, 0755) == 0) {
    (void)platform::set_mode(store_dir, 0755);
  } else if (errno != EEXIST) {
    return std::unexpected(system_error("cannot create the chunk store " + store_dir));
  }
  platform::UniqueFd store_fd = platform::open_directory(store_dir);
  if (!store_fd) return std::unexpected(system_error("cannot open the chunk store " + store_dir));

  // The reading thread decodes, cuts and hashes each file; the workers hash, compress and
  // write its chunks. Both cores stay busy: reading and cutting cost about as much as one
  // worker's share.
  std::deque<chunks::ChunkRef> refs;  // every chunk of the build in order; never moves
  std::vector<std::size_t> first_ref;
  chunks::BuildIndex index{version, {}};
  index.files.reserve(files->size());
  std::optional<std::string> failure;
  WriteOut write_out(store_dir);
  ChunkWriter writer(store_fd.get(), write_out, std::max(2u, std::thread::hardware_concurrency()));
  zip::Decoder decoder;
  std::vector<std::uint8_t> buffer(kDecodePiece);
  for (const build_format::BuildFile& build_file : *files) {
    const std::string& name = build_file.file.name;
    auto entry = archive.open(build_file.index);
    if (!entry) {
      failure = name + ": " + entry.error();
      break;
    }
    entry->data.fd = -1;
    entry->data.stream = &data;
    first_ref.push_back(refs.size());
    FileCutter cutter(writer, refs);
    bool stopped = false;
    auto sink = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
      if (!cutter.take(piece)) {
        stopped = true;
        return std::unexpected(std::string("stopped"));
      }
      return {};
    };
    std::expected<void, std::string> decoded;
    if (zip::Decoder::streams(*entry)) {
      decoded = decoder.stream(*entry, buffer, sink);
    } else {
      // Deflate64 and zstd frames with a large window decode whole, into a buffer of the size the
      // entry declares (up to 29,128 times its data): one larger than half the machine's memory, or
      // than it can hand out, ends the publish with a message rather than exhaust the memory.
      std::expected<std::vector<std::uint8_t>, std::string> whole;
      const std::uint64_t memory = platform::sys::physical_memory();
      try {
        whole = memory == 0 || entry->size <= memory / 2
                    ? decoder.read(*entry)
                    : std::unexpected(too_large_to_decode(entry->size));
      } catch (const std::bad_alloc&) {
        whole = std::unexpected(too_large_to_decode(entry->size));
      } catch (const std::length_error&) {
        whole = std::unexpected(too_large_to_decode(entry->size));
      }
      decoded = whole ? sink(*whole) : std::unexpected(whole.error());
    }
    if (stopped) break;
    if (!decoded) {
      failure = name + ": " + decoded.error();
      break;
    }
    auto sha = cutter.finish();
    if (!sha) break;
    index.files.push_back({name, build_file.file.size, build_file.file.crc32, *sha, {}});
  }
  if (auto error = writer.close()) failure = *error;
  if (failure) return std::unexpected(*failure);

  for (std::size_t i = 0; i < index.files.size(); ++i) {
    const std::size_t end = i + 1 < first_ref.size() ? first_ref[i + 1] : refs.size();
    index.files[i].chunks.assign(refs.begin() + first_ref[i], refs.begin() + end);
  }
  // The chunks reach the disk before an index can name them: one flush of the file system
  // rather than one per chunk. The index is encoded meanwhile; it is written only after.
  int flushed = -1, flush_error = 0;
  std::thread flush([&] {
    flushed = platform::flush_file_system(store_fd.get());
    flush_error = errno;
  });
  auto encoded = chunks::encode_index(index);
  flush.join();
  if (flushed != 0) {
    errno = flush_error;
    return std::unexpected(system_error("cannot flush the chunk store " + store_dir));
  }
  return encoded;
}

}  // namespace cairnlight::devserver
