// A ZIP archive reader: central directory (ZIP64 included), entry names as text, and the
// decoders for the methods a game build may use. The archive file is read with pread, never
// mapped: a file that shrinks under the reader gives a read error, not a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cairnlight::zip {

enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstandard = 93,
  kXz = 95,
};

inline constexpr std::string_view kInvalidPrefix = "invalid Zip archive: ";
inline constexpr std::string_view kUnsupportedPrefix = "unsupported Zip archive: ";
inline constexpr std::string_view kIoPrefix = "i/o error: ";
inline constexpr std::string_view kPasswordRequired =
    "unsupported Zip archive: Password required to decrypt file";
inline constexpr std::string_view kInvalidChecksum = "Invalid checksum";

// Where an entry's compressed bytes are: in the caller's memory (an archive read from bytes), or
// at `offset` in the archive file open on `fd`, which the Archive keeps open (an entry is used
// only while its archive lives).
class ByteStream;

struct Data {
  std::span<const std::uint8_t> memory;
  int fd = -1;
  ByteStream* stream = nullptr;  // a third source: bytes that arrive in order (a download)
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  bool in_memory() const { return fd < 0 && stream == nullptr; }

  // Fills `out` with the bytes from `at` on; fails with the system's error text (a file cut
  // short reads as an input/output error).
  std::expected<void, std::string> read(std::uint64_t at, std::span<std::uint8_t> out) const;
};

// Bytes of an archive that arrive in order, addressed by their offset in the archive. Reads move
// forward only (skipping what lies between), except that the last few bytes read can be read
// again, enough for a codec to peek at the header of its data.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::expected<void, std::string> read(std::uint64_t at, std::span<std::uint8_t> out) = 0;
};

// One entry, opened: its local header agreed with the central directory and its data lies
// inside the archive.
struct Entry {
  std::string name;  // UTF-8
  bool is_directory = false;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;  // uncompressed
  Data data;
};

// Reads `count` bytes of the archive at `at`, for the few reads the end records need outside the
// bytes already at hand; fails with the reader's message.
using ReadAt = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::uint64_t at, std::size_t count)>;

// The last bytes of an archive that always hold its end records (the end record, its comment and
// the ZIP64 locator).
inline constexpr std::uint64_t kEndRecordsTail = 22 + 0xFFFF + 20;

// The largest central directory read, local or over the network; a larger one is refused before
// any of it is read or room is made for it. A build of 100,000 files needs about 10 MiB. The
// entry table parsed from it takes at most about as much again (a record per 46 bytes).
inline constexpr std::uint64_t kMaxDirectorySize = std::uint64_t(128) << 20;

// Where the end records say the central directory is, offsets already moved by the bytes joined
// in front of the archive, if any.
struct EndRecords {
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t entries = 0;
  std::uint64_t shift = 0;  // added to every local header offset
};

// Finds and checks the end records in `tail`, the archive's bytes from `tail_at` to its end. A
// directory above kMaxDirectorySize is refused here, before anything reads it.
std::expected<EndRecords, std::string> find_end_records(std::span<const std::uint8_t> tail,
                                                        std::uint64_t tail_at,
                                                        const ReadAt& read_at);

// What the central directory says about one entry.
struct DirectoryRecord {
  std::uint64_t local_offset;
  std::uint64_t compressed_size;
  std::uint64_t size;
  std::uint64_t limit;        // where the next entry (or the central directory) starts
  std::uint64_t name_offset;  // in the directory's bytes
  std::uint32_t crc32;
  std::uint16_t name_length;
  std::uint16_t method;
  std::uint16_t flags;
  std::uint8_t made_by_host;  // the upper byte of "version made by": 0 MS-DOS, 3 Unix, ...
};

inline constexpr std::size_t kLocalHeaderSize = 30;

// A parsed central directory, the same for an archive file and one read over the network:
// entries that overlap or lie outside the file are refused here.
class Directory {
 public:
  // `bytes` are the directory's, as `end` locates them.
  static std::expected<Directory, std::string> parse(std::vector<std::uint8_t> bytes,
                                                     const EndRecords& end);

  std::size_t size() const { return records_.size(); }
  const DirectoryRecord& record(std::size_t index) const { return records_.at(index); }

  // The entry as the directory describes it, without its data; fails for an encrypted entry or
  // an unsupported method.
  std::expected<Entry, std::string> describe(std::size_t index) const;

  // Checks the entry's local header (its first kLocalHeaderSize + name length bytes) against the
  // directory and gives where the entry's data starts in the archive.
  std::expected<std::uint64_t, std::string> data_offset(
      std::size_t index, const Entry& entry, std::span<const std::uint8_t> local_header) const;

 private:
  std::vector<std::uint8_t> bytes_;  // the names are read from here
  std::vector<DirectoryRecord> records_;
};

class Archive {
 public:
  // Reads the directory of the archive open on `fd`. The archive keeps its own duplicate of the
  // descriptor, so the caller may close `fd`.
  static std::expected<Archive, std::string> read(int fd);
  // read() of the file at `path`, with the system's error text when it cannot be opened.
  static std::expected<Archive, std::string> open(const std::filesystem::path& path);
  // Same, over bytes the caller keeps alive (tests, fuzzing).
  static std::expected<Archive, std::string> read(std::span<const std::uint8_t> bytes);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const;
  // The central directory read by read(): what each entry is, without touching its data.
  const Directory& directory() const;
  // Fails with the reader's message: an encrypted entry, an unsupported method, a local header
  // that disagrees with the directory, sizes that cannot be right, a failed read.
  std::expected<Entry, std::string> open(std::size_t index) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes whole entries. Holds the codec contexts so that they are reused across entries; one
// per thread.
class Decoder {
 public:
  // Whole Deflate entries of at least `isal_from` decoded bytes are decoded by ISA-L first
  // (faster but on small entries), the others by libdeflate; damaged data gets the same message
  // either way. Tests pass the extremes to compare the two.
  static constexpr std::size_t kIsalFrom = std::size_t(8) << 10;
  Decoder();
  explicit Decoder(std::size_t isal_from);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Fills `out`, which must have exactly entry.size bytes, with the entry's decompressed data and
  // checks its CRC-32. Errors are plain texts: the codec's, a size mismatch, a failed read, or
  // "Invalid checksum".
  std::expected<void, std::string> decode(const Entry& entry, std::span<std::uint8_t> out);

  // Where stream() hands the decoded data, piece by piece and in order.
  using Sink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

  // Whether stream() takes this entry. Deflate64 has only a whole-buffer decoder, and a
  // Zstandard frame whose window exceeds what the streaming decoder allows can only be decoded
  // whole.
  static bool streams(const Entry& entry);

  // Decodes the entry through `buffer` (any size), handing each filled piece to `sink`, with the
  // checks and messages of decode(). The CRC-32 is known only at the end, so a failure may
  // follow pieces already handed on.
  std::expected<void, std::string> stream(const Entry& entry, std::span<std::uint8_t> buffer,
                                          const Sink& sink);

  // The whole entry in a new vector (tests and fuzzing; the installer writes straight to files).
  std::expected<std::vector<std::uint8_t>, std::string> read(const Entry& entry);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// "Invalid checksum" unless `bytes` has the entry's CRC-32.
std::expected<void, std::string> check_crc(const Entry& entry, std::uint32_t actual);

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::span<const std::uint8_t> bytes);

// An entry name as UTF-8: flagged UTF-8 (bad sequences become U+FFFD); unflagged from a Unix
// host and valid UTF-8, as it is (Info-ZIP's zip stores UTF-8 names so without the flag);
// otherwise code page 437.
std::string decode_name(std::span<const std::uint8_t> bytes, std::uint16_t flags,
                        std::uint8_t made_by_host);

}  // namespace cairnlight::zip
