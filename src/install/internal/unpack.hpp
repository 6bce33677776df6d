// The parts of extract_zip, private to the installer: contained names and the directory tree
// (install_tree.cpp), decoding ahead of the writing thread (decode_ahead.cpp) and the writers
// of the target files (install_writers.cpp); install_archive.cpp walks the archive.
//
// The archive comes from the network, so beyond skipping names that climb out of the destination
// every target is reached component by component from the destination's descriptor without
// following symbolic links: neither an entry nor a link planted in the install directory can
// make a write land outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "build_format/names.hpp"
#include "platform/deferred_close.hpp"
#include "platform/fd.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install::unpack {

// Entries up to this size are decoded into reused buffers and written (from an archive file up to
// seven such buffers are live at once, see DecodeAhead; a download bounds what it hands to
// DecodeWorkers); larger ones pass through one small buffer on their way to
// the file (Deflate64, which has only a whole-buffer decoder, through a scratch file's mapping),
// so neither private memory nor the resident set grows with the build.
inline constexpr std::uint64_t kBufferedLimit = std::uint64_t(2) << 20;
inline constexpr std::size_t kStreamBuffer = std::size_t(1) << 20;

using Descriptor = platform::UniqueFd;

// The temporary file an entry is written to, in its target's directory, before it is renamed over
// the target. One at a time per directory (updates hold the update lock); null-terminated.
inline constexpr std::string_view kPartFileName = ".quillrun-part";

// A descriptor of the file `name` in `directory` (with status `info`) when renaming another file
// over it would free its blocks; closed later, on another thread (see DeferredClose), the freeing
// leaves the thread that replaces files. Nothing when no freeing is due or it cannot be opened.
Descriptor hold_if_freed(int directory, const std::string& name, const struct stat& info);

// Whether joining `name` below the destination stays below it (the build format's rule).
using build_format::is_contained;

// Directories below the destination, created on demand and opened without following links.
class DirectoryTree {
 public:
  explicit DirectoryTree(std::filesystem::path root) : root_path_(std::move(root)) {}

  // Creates and opens the directory a contained path names, with the system's error text on
  // failure.
  std::expected<int, std::string> open_path(std::string_view path);

 private:
  std::expected<int, std::string> open(const std::vector<std::string_view>& components, bool last);
  std::expected<void, std::string> open_root();

  std::filesystem::path root_path_;
  Descriptor root_;
  std::unordered_map<std::string, Descriptor> cache_;
};

// Entries the installer decodes into memory whole (the others are streamed, or decoded through
// a scratch file).
bool decoded_in_memory(const zip::Entry& entry);

// An in-memory entry decoded on another thread, in a buffer that is reused.
struct Decoded {
  std::size_t index = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::expected<void, std::string> result;

  // Decodes entry `index` into the buffer, grown as needed.
  void decode(zip::Decoder& decoder, std::size_t index, const zip::Entry& entry);
};

// Where the writing thread takes the entries another thread decoded, and gives their buffers back.
class DecodedSource {
 public:
  virtual Decoded take(std::size_t index) = 0;
  virtual void give_back(Decoded decoded) = 0;

 protected:
  ~DecodedSource() = default;
};

// Decodes most of the in-memory entries on a second thread, in archive order, a bounded number
// ahead of the thread that creates and writes the files. Only decoding happens here: every
// file-system step, and so the order of effects and of failures, stays with the writing thread.
class DecodeAhead final : public DecodedSource {
 public:
  explicit DecodeAhead(const zip::Archive& archive);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Which in-memory entries (counted from 0 in archive order) this thread decodes: two of every
  // three, since the writing thread also spends about a third of its time in the kernel.
  static bool decodes(std::size_t ordinal) { return ordinal % 3 != 0; }

  // The outcome for entry `index`, the next in-memory entry in order that this thread decodes.
  Decoded take(std::size_t index) override;

  // Hands a buffer back for reuse.
  void give_back(Decoded decoded) override;

 private:
  // At most this many decoded entries wait; each holds at most kBufferedLimit bytes.
  static constexpr std::size_t kSlots = 6;

  void run();

  const zip::Archive& archive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Decoded> free_;
  std::deque<Decoded> ready_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Where a worker writes a file: a temporary file of its own in `directory`, renamed over `leaf` by
// the caller (see DecodeWorkers).
struct PartTarget {
  int directory = -1;
  std::string leaf;
  // The directory's own descriptor, below the destination: the tree's may be closed meanwhile (the
  // destination's stays open as long as the tree).
  Descriptor held;
};

// The temporary file a worker writes entry `index` to, beside its target; null-terminated.
std::string part_name(std::size_t index);
// Whether `name` is one of the temporary files above (kPartFileName or a part_name).
bool is_part_name(std::string_view name);

// A written file, or why it is not: what DecodeWorkers hands back for an entry.
struct Written {
  std::size_t index = 0;
  PartTarget target;
  std::expected<void, std::string> result;
  // The file the rename replaces, held so that its blocks are freed off the renaming thread.
  Descriptor replaced;
};

// Decodes in-memory entries whose compressed bytes the caller already holds (a download), on
// several threads and in any order, checks them and writes each to a temporary file of its own
// beside its target. The caller takes each entry back in its own order and renames the file over
// the target, so the order of effects and of failures stays the caller's: a file that failed is
// removed by its worker, and every file not taken back is removed when the workers go.
class DecodeWorkers {
 public:
  explicit DecodeWorkers(std::size_t threads);
  // Waits for the entries being written and removes the files of those not taken back.
  ~DecodeWorkers();
  DecodeWorkers(const DecodeWorkers&) = delete;
  DecodeWorkers& operator=(const DecodeWorkers&) = delete;

  // Queues entry `index`, whose data is in memory inside `input` (which the job then owns), to be
  // written for `target`.
  void submit(std::size_t index, zip::Entry entry, std::unique_ptr<std::uint8_t[]> input,
              PartTarget target);
  // Whether entry `index` was submitted and not yet taken.
  bool holds(std::size_t index);

  // Waits for entry `index`, which must have been submitted: its file written, or the failure.
  Written take(std::size_t index);

 private:
  // Decode buffers kept for reuse; the rest are freed.
  static constexpr std::size_t kKept = 4;

  struct Job {
    std::size_t index = 0;
    zip::Entry entry;
    std::unique_ptr<std::uint8_t[]> input;
    PartTarget target;
  };
  void run();
  // Decodes, checks and writes the job's file into `slot`'s buffer.
  Written write(zip::Decoder& decoder, Job& job, Decoded& slot);

  std::mutex mutex_;
  std::condition_variable queued_;   // a job to take, or the end
  std::condition_variable written_;  // the awaited entry is written
  std::deque<Job> jobs_;
  std::unordered_map<std::size_t, std::optional<Written>> started_;  // empty while written
  std::optional<std::size_t> awaited_;                               // the entry take() waits for
  std::vector<Decoded> free_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Creates the directories and writes the files of one archive's entries.
class Unpacker {
 public:
  Unpacker(const std::filesystem::path& destination, const zip::Archive& archive)
      : tree_(destination) {
    ahead_.emplace(archive);
  }
  // For entries whose data arrives in order (a download), decoded on the calling thread as their
  // bytes come.
  explicit Unpacker(const std::filesystem::path& destination) : tree_(destination) {}

  std::expected<void, std::string> directory(std::string_view name);
  std::expected<void, std::string> file(std::size_t index, const zip::Entry& entry);

  // Where a worker writes the file entry `name` (its directory created as file() would).
  std::expected<PartTarget, std::string> part_target(std::string_view name);
  // Renames a worker's file over its target; its failure as file()'s.
  std::expected<void, std::string> place(Written written);

 private:
  // The directory (created) and the leaf of the file entry `name`; the directory's descriptor is
  // the tree's.
  std::expected<PartTarget, std::string> parent_of(std::string_view name);
  // Whether the file `name` in `directory` holds exactly `bytes`.
  bool holds(int directory, const std::string& name, std::span<const std::uint8_t> bytes);
  // Whether decoding the streamed entry gives exactly the bytes of the file `name` in `directory`;
  // the entry's own failure (corrupt data, a CRC-32 mismatch) as for any unpack.
  std::expected<bool, std::string> streams_into_same(const zip::Entry& entry, int directory,
                                                     const std::string& name);
  // The decoded bytes of an in-memory entry, valid until release_decoded().
  std::expected<std::span<const std::uint8_t>, std::string> decode_buffered(
      std::size_t index, const zip::Entry& entry);
  void release_decoded();
  std::expected<void, std::string> decode_and_write(std::size_t index, const zip::Entry& entry,
                                                    int fd);
  std::expected<void, std::string> stream_into_file(const zip::Entry& entry, int fd);
  std::expected<void, std::string> decode_through_scratch(const zip::Entry& entry, int directory,
                                                          int fd);

  DirectoryTree tree_;
  zip::Decoder decoder_;
  std::optional<DecodeAhead> ahead_;
  std::size_t ordinal_ = 0;  // of the next in-memory entry
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::optional<Decoded> taken_;  // from taken_from_, until released
  DecodedSource* taken_from_ = nullptr;
  std::unique_ptr<char[]> compare_buffer_;  // kStreamBuffer bytes
  std::size_t buffer_size_ = 0;
  std::unique_ptr<std::uint8_t[]> stream_buffer_;
  // Last: the files replaced are freed before the rest of the unpacker goes.
  platform::DeferredClose replaced_;
};

}  // namespace cairnlight::install::unpack
