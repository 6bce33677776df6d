#include "platform/zip/archive.hpp"

#include "platform/dir.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cairnlight::zip {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint8_t kHostUnix = 3;

using platform::system_error_text;

std::string invalid(std::string_view detail) {
  return std::string(kInvalidPrefix) + std::string(detail);
}

std::string unsupported(std::string_view detail) {
  return std::string(kUnsupportedPrefix) + std::string(detail);
}

// Little-endian field reads over a span whose bounds the caller has checked.
struct Reader {
  const std::uint8_t* p;
  std::uint16_t u16(std::size_t at) const { return std::uint16_t(p[at] | (p[at + 1] << 8)); }
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t(p[at]) | (std::uint32_t(p[at + 1]) << 8) |
           (std::uint32_t(p[at + 2]) << 16) | (std::uint32_t(p[at + 3]) << 24);
  }
  std::uint64_t u64(std::size_t at) const {
    return std::uint64_t(u32(at)) | (std::uint64_t(u32(at + 4)) << 32);
  }
};

// How far each method can expand its input at most, rounded up; a declared size beyond this is
// a lie that would only make us reserve space for nothing. Deflate's longest match costs two
// bits for 258 bytes; Deflate64's 18 bits for 65538; BZIP2's run-length stage turns a block of
// at most 900000 bytes into at most 46 MB, and a block needs at least about 40 bytes; LZMA's
// cheapest 273-byte match costs about 0.3 bits; a Zstandard block gives at most 128 KiB for
// 4 bytes.
std::uint64_t max_expansion(std::uint16_t method) {
  switch (method) {
    case kDeflate:
      return 1032;
    case kDeflate64:
      return 29128;
    case kBzip2:
      return 1200000;
    case kLzma:
    case kXz:
      return 7300;
    case kZstandard:
      return 32768;
    default:
      return 1;
  }
}

bool supported(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstandard:
    case kXz:
      return true;
    default:
      return false;
  }
}

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

using platform::append_utf8;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  return platform::is_utf8(as_chars(bytes));
}

// A name flagged as UTF-8 that is not: bad sequences become U+FFFD rather than failing the whole
// install over one odd name.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return platform::decode_utf8_lossy(as_chars(bytes));
}

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

}  // namespace

std::string cp437_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += char(b);
    } else {
      append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

std::expected<void, std::string> Data::read(std::uint64_t at, std::span<std::uint8_t> out) const {
  if (stream) return stream->read(offset + at, out);
  if (fd < 0) {
    if (at > memory.size() || memory.size() - at < out.size()) {
      return std::unexpected(system_error_text(EIO));
    }
    if (!out.empty()) std::memcpy(out.data(), memory.data() + at, out.size());
    return {};
  }
  auto got = platform::read_at(fd, offset + at, {reinterpret_cast<char*>(out.data()), out.size()});
  if (!got) return std::unexpected(std::move(got.error()));
  // The file ended before the bytes its directory promised: it changed under the reader.
  if (*got < out.size()) return std::unexpected(system_error_text(EIO));
  return {};
}

std::string decode_name(std::span<const std::uint8_t> bytes, std::uint16_t flags,
                        std::uint8_t made_by_host) {
  // ASCII reads the same in all three: most names are, and need no walk through the decoders.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; }))
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (flags & kFlagUtf8) return utf8_lossy(bytes);
  if (made_by_host == kHostUnix && valid_utf8(bytes))
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return cp437_to_utf8(bytes);
}

std::expected<EndRecords, std::string> find_end_records(std::span<const std::uint8_t> tail_bytes,
                                                        std::uint64_t tail_at,
                                                        const ReadAt& read_at) {
  const std::uint64_t length = tail_at + tail_bytes.size();
  if (length < kEndSize)
    return std::unexpected(invalid("the end of central directory record was not found"));
  // Whether a central directory header starts at `at`.
  auto central_header_at = [&](std::uint64_t at) -> std::expected<bool, std::string> {
    if (at > length || length - at < 4) return false;
    auto signature = read_at(at, 4);
    if (!signature) return std::unexpected(signature.error());
    return Reader{signature->data()}.u32(0) == kCentralSignature;
  };
  // The ZIP64 end record at `at`, when one is there and ends before `locator`.
  auto zip64_end_at = [&](std::uint64_t at, std::uint64_t locator)
      -> std::expected<std::optional<std::vector<std::uint8_t>>, std::string> {
    if (at > locator || locator - at < kZip64EndSize) return std::nullopt;
    auto record = read_at(at, kZip64EndSize);
    if (!record) return std::unexpected(record.error());
    if (Reader{record->data()}.u32(0) != kZip64EndSignature) return std::nullopt;
    return std::move(*record);
  };

  // The end record sits behind the central directory, followed only by its comment (at most
  // 65535 bytes); the ZIP64 locator, when there is one, right before it.
  const Reader t{tail_bytes.data()};
  const std::size_t tail_size = tail_bytes.size();
  if (tail_size < kEndSize)
    return std::unexpected(invalid("the end of central directory record was not found"));
  std::optional<std::size_t> end_in_tail;
  std::size_t lowest = tail_size - kEndSize > 0xFFFF ? tail_size - kEndSize - 0xFFFF : 0;
  for (std::size_t at = tail_size - kEndSize + 1; at-- > lowest;) {
    if (t.u32(at) == kEndSignature && at + kEndSize + t.u16(at + 20) <= tail_size) {
      end_in_tail = at;
      break;
    }
  }
  if (!end_in_tail)
    return std::unexpected(invalid("the end of central directory record was not found"));
  const std::size_t end = *end_in_tail;

  std::uint64_t disk = t.u16(end + 4);
  std::uint64_t directory_disk = t.u16(end + 6);
  std::uint64_t entries_on_disk = t.u16(end + 8);
  std::uint64_t entries = t.u16(end + 10);
  std::uint64_t directory_size = t.u32(end + 12);
  std::uint64_t directory_offset = t.u32(end + 16);
  std::uint64_t directory_limit = tail_at + end;

  if (end >= kZip64LocatorSize && t.u32(end - kZip64LocatorSize) == kZip64LocatorSignature) {
    std::size_t locator = end - kZip64LocatorSize;
    if (t.u32(locator + 16) > 1) {
      return std::unexpected(unsupported("archives split over several disks are not supported"));
    }
    std::uint64_t locator_at = tail_at + locator;
    std::uint64_t zip64_end = t.u64(locator + 8);
    auto record = zip64_end_at(zip64_end, locator_at);
    if (record && !*record && locator_at >= kZip64EndSize) {
      // Bytes joined in front of the archive moved the record from where the locator says.
      zip64_end = locator_at - kZip64EndSize;
      record = zip64_end_at(zip64_end, locator_at);
    }
    if (!record) return std::unexpected(record.error());
    if (!*record) {
      return std::unexpected(invalid("the ZIP64 end of central directory record was not found"));
    }
    const Reader z{(*record)->data()};
    disk = z.u32(16);
    directory_disk = z.u32(20);
    entries_on_disk = z.u64(24);
    entries = z.u64(32);
    directory_size = z.u64(40);
    directory_offset = z.u64(48);
    directory_limit = zip64_end;
  }

  if (disk != 0 || directory_disk != 0 || entries_on_disk != entries) {
    return std::unexpected(unsupported("archives split over several disks are not supported"));
  }
  if (directory_size > kMaxDirectorySize) {
    return std::unexpected(
        unsupported("the central directory of " + std::to_string(directory_size) +
                    " bytes exceeds the limit of " + std::to_string(kMaxDirectorySize) + " bytes"));
  }
  // Bytes joined in front of the archive (a stub, any prefix) without its offsets adjusted: the
  // directory really starts right before the end records, and every offset is off by as much.
  std::uint64_t shift = 0;
  if (entries > 0 && directory_size <= directory_limit &&
      directory_limit - directory_size > directory_offset) {
    std::uint64_t real = directory_limit - directory_size;
    auto stated_ok = central_header_at(directory_offset);
    if (!stated_ok) return std::unexpected(stated_ok.error());
    auto real_ok = central_header_at(real);
    if (!real_ok) return std::unexpected(real_ok.error());
    if (!*stated_ok && *real_ok) shift = real - directory_offset;
  }
  directory_offset += shift;
  std::uint64_t directory_end;
  if (add_overflows(directory_offset, directory_size, directory_end) ||
      directory_end > directory_limit) {
    return std::unexpected(invalid("the central directory lies outside the file"));
  }
  if (entries > directory_size / kCentralHeaderSize) {
    return std::unexpected(invalid("the central directory is too small for its entry count"));
  }
  return EndRecords{directory_offset, directory_size, entries, shift};
}

std::expected<Directory, std::string> Directory::parse(std::vector<std::uint8_t> bytes,
                                                       const EndRecords& end) {
  Directory parsed;
  parsed.bytes_ = std::move(bytes);
  const std::uint64_t directory_size = parsed.bytes_.size();
  const std::uint64_t directory_offset = end.directory_offset;
  const std::uint64_t shift = end.shift;
  const std::uint64_t entries = end.entries;
  if (directory_size != end.directory_size || entries > directory_size / kCentralHeaderSize) {
    return std::unexpected(invalid("the central directory is too small for its entry count"));
  }
  const Reader r{parsed.bytes_.data()};
  std::vector<DirectoryRecord>& records = parsed.records_;

  records.reserve(entries);
  std::uint64_t at = 0;
  for (std::uint64_t index = 0; index < entries; ++index) {
    if (directory_size - at < kCentralHeaderSize || r.u32(at) != kCentralSignature) {
      return std::unexpected(
          invalid("the central directory is damaged at entry " + std::to_string(index)));
    }
    DirectoryRecord record{};
    record.made_by_host = std::uint8_t(r.u16(at + 4) >> 8);
    record.flags = r.u16(at + 8);
    record.method = r.u16(at + 10);
    record.crc32 = r.u32(at + 16);
    record.compressed_size = r.u32(at + 20);
    record.size = r.u32(at + 24);
    record.name_length = r.u16(at + 28);
    std::uint16_t extra_length = r.u16(at + 30);
    std::uint16_t comment_length = r.u16(at + 32);
    record.local_offset = r.u32(at + 42);
    std::uint64_t record_size =
        kCentralHeaderSize + std::uint64_t(record.name_length) + extra_length + comment_length;
    if (directory_size - at < record_size) {
      return std::unexpected(
          invalid("the central directory is damaged at entry " + std::to_string(index)));
    }
    record.name_offset = at + kCentralHeaderSize;

    // The ZIP64 extra field holds, in this order, exactly the values whose 32-bit fields are
    // saturated.
    bool need_size = record.size == 0xFFFFFFFF;
    bool need_compressed = record.compressed_size == 0xFFFFFFFF;
    bool need_offset = record.local_offset == 0xFFFFFFFF;
    if (need_size || need_compressed || need_offset) {
      std::uint64_t extra = record.name_offset + record.name_length;
      std::uint64_t extra_end = extra + extra_length;
      bool found = false;
      while (extra_end - extra >= 4) {
        std::uint16_t id = r.u16(extra);
        std::uint16_t field_size = r.u16(extra + 2);
        std::uint64_t field = extra + 4;
        if (extra_end - field < field_size) break;
        if (id == 0x0001) {
          std::uint64_t needed = 8 * (int(need_size) + int(need_compressed) + int(need_offset));
          if (field_size < needed) break;
          if (need_size) record.size = r.u64(field), field += 8;
          if (need_compressed) record.compressed_size = r.u64(field), field += 8;
          if (need_offset) record.local_offset = r.u64(field);
          found = true;
          break;
        }
        extra = field + field_size;
      }
      if (!found) {
        return std::unexpected(invalid("the ZIP64 extra field of entry " + std::to_string(index) +
                                       " is missing or too short"));
      }
    }
    if (add_overflows(record.local_offset, shift, record.local_offset)) {
      record.local_offset = std::numeric_limits<std::uint64_t>::max();  // refused below
    }
    records.push_back(record);
    at += record_size;
  }

  // Each entry owns the bytes up to the next entry's local header; entries that share or overlap
  // their data are a known way to multiply a small archive into a huge unpack.
  std::vector<std::uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0u);
  // Nearly every writer lists the entries in the order of their data: then there is nothing to
  // sort, and sorting 100,000 indices cost more than parsing them.
  const auto by_offset = [&](std::uint32_t a, std::uint32_t b) {
    return records[a].local_offset < records[b].local_offset;
  };
  if (!std::is_sorted(order.begin(), order.end(), by_offset))
    std::sort(order.begin(), order.end(), by_offset);
  for (std::size_t k = 0; k < order.size(); ++k) {
    DirectoryRecord& record = records[order[k]];
    record.limit = k + 1 < order.size() ? records[order[k + 1]].local_offset : directory_offset;
    std::uint64_t minimum_end = record.local_offset + kLocalHeaderSize + record.name_length;
    if (record.local_offset >= directory_offset || minimum_end > record.limit ||
        record.limit - minimum_end < record.compressed_size) {
      return std::unexpected(invalid("the data of entry " + std::to_string(order[k]) +
                                     " overlaps another entry or lies outside the file"));
    }
  }
  return parsed;
}

std::expected<Entry, std::string> Directory::describe(std::size_t index) const {
  const DirectoryRecord& record = records_.at(index);
  // Decided from the directory alone, before any of the entry's bytes are looked at.
  if (record.flags & kFlagEncrypted) return std::unexpected(std::string(kPasswordRequired));

  Entry entry;
  entry.name = decode_name(std::span(bytes_.data() + record.name_offset, record.name_length),
                           record.flags, record.made_by_host);
  entry.is_directory =
      !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
  entry.method = record.method;
  entry.flags = record.flags;
  entry.crc32 = record.crc32;
  entry.size = record.size;
  entry.data.size = record.compressed_size;

  if (!supported(record.method)) {
    return std::unexpected(unsupported("compression method " + std::to_string(record.method) +
                                       " of \"" + entry.name + "\" is not supported"));
  }
  return entry;
}

std::expected<std::uint64_t, std::string> Directory::data_offset(
    std::size_t index, const Entry& entry, std::span<const std::uint8_t> header) const {
  const DirectoryRecord& record = records_.at(index);
  if (header.size() < kLocalHeaderSize + record.name_length)
    return std::unexpected(invalid("the local header of \"" + entry.name + "\" is missing"));
  const Reader r{header.data()};
  if (r.u32(0) != kLocalSignature) {
    return std::unexpected(invalid("the local header of \"" + entry.name + "\" is missing"));
  }
  std::uint16_t local_flags = r.u16(6);
  std::uint16_t local_method = r.u16(8);
  std::uint16_t name_length = r.u16(26);
  std::uint16_t extra_length = r.u16(28);
  if (local_method != record.method || (local_flags & kFlagEncrypted) != 0 ||
      name_length != record.name_length ||
      std::memcmp(header.data() + kLocalHeaderSize, bytes_.data() + record.name_offset,
                  name_length) != 0) {
    return std::unexpected(
        invalid("the local header of \"" + entry.name + "\" disagrees with the central directory"));
  }
  std::uint64_t data_at = record.local_offset + kLocalHeaderSize + name_length + extra_length;
  if (data_at > record.limit || record.limit - data_at < record.compressed_size) {
    return std::unexpected(invalid("the data of \"" + entry.name + "\" lies outside its space"));
  }
  if (record.method == kStored
          ? record.size != record.compressed_size
          : record.size / max_expansion(record.method) > record.compressed_size + 64) {
    return std::unexpected(
        invalid("the declared size of \"" + entry.name + "\" does not fit its compressed data"));
  }
  return data_at;
}

struct Archive::Impl {
  Data file;  // the whole archive
  Directory directory;

  ~Impl() { platform::UniqueFd closed(file.fd); }

  // The archive's bytes [at, at + count), or the reader's i/o error.
  std::expected<std::vector<std::uint8_t>, std::string> bytes(std::uint64_t at,
                                                              std::size_t count) const {
    if (at > file.size || file.size - at < count)
      return std::unexpected(std::string(kIoPrefix) + system_error_text(EIO));
    std::vector<std::uint8_t> out(count);
    if (auto ok = file.read(at, out); !ok)
      return std::unexpected(std::string(kIoPrefix) + ok.error());
    return out;
  }

  std::expected<void, std::string> read_directory();
};

std::expected<void, std::string> Archive::Impl::read_directory() {
  const std::uint64_t length = file.size;
  const std::uint64_t tail_at = length > kEndRecordsTail ? length - kEndRecordsTail : 0;
  auto tail = bytes(tail_at, std::size_t(length - tail_at));
  if (!tail) return std::unexpected(tail.error());
  auto end = find_end_records(
      *tail, tail_at, [this](std::uint64_t at, std::size_t count) { return bytes(at, count); });
  if (!end) return std::unexpected(end.error());
  auto read = bytes(end->directory_offset, std::size_t(end->directory_size));
  if (!read) return std::unexpected(read.error());
  auto parsed = Directory::parse(std::move(*read), *end);
  if (!parsed) return std::unexpected(parsed.error());
  directory = std::move(*parsed);
  return {};
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, std::string> Archive::open(const std::filesystem::path& path) {
  platform::UniqueFd fd = platform::open_to_read(path);
  if (!fd) return std::unexpected(platform::last_system_error_text());
  return read(fd.get());
}

std::expected<Archive, std::string> Archive::read(int fd) {
  auto stat = platform::stat_open(fd);
  if (!stat) return std::unexpected(std::string(kIoPrefix) + platform::last_system_error_text());
  const struct stat& status = *stat;
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(std::string(kIoPrefix) + system_error_text(EISDIR));
  }
  auto impl = std::make_unique<Impl>();
  impl->file.fd = platform::duplicate(fd).release();
  if (impl->file.fd < 0)
    return std::unexpected(std::string(kIoPrefix) + platform::last_system_error_text());
  impl->file.size = std::uint64_t(status.st_size);
  if (auto ok = impl->read_directory(); !ok) return std::unexpected(ok.error());
  return Archive(std::move(impl));
}

std::expected<Archive, std::string> Archive::read(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->file.memory = bytes;
  impl->file.size = bytes.size();
  if (auto ok = impl->read_directory(); !ok) return std::unexpected(ok.error());
  return Archive(std::move(impl));
}

std::size_t Archive::size() const {
  return impl_->directory.size();
}

const Directory& Archive::directory() const {
  return impl_->directory;
}

std::expected<Entry, std::string> Archive::open(std::size_t index) const {
  auto entry = impl_->directory.describe(index);
  if (!entry) return entry;
  const DirectoryRecord& record = impl_->directory.record(index);
  // Header and name bounds were checked with the directory.
  auto header = impl_->bytes(record.local_offset, kLocalHeaderSize + record.name_length);
  if (!header) return std::unexpected(header.error());
  auto data_at = impl_->directory.data_offset(index, *entry, *header);
  if (!data_at) return std::unexpected(data_at.error());
  if (impl_->file.fd >= 0) {
    entry->data.fd = impl_->file.fd;
    entry->data.offset = *data_at;
  } else {
    entry->data.memory =
        impl_->file.memory.subspan(std::size_t(*data_at), std::size_t(record.compressed_size));
  }
  return entry;
}

}  // namespace cairnlight::zip
