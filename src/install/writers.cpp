// Writing the target files: the directories on the way, then each entry's data, decoded in
// memory, streamed, or decoded through a scratch file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "unpack.hpp"

namespace cairnlight::install::unpack {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return platform::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// A new, empty temporary file `name` in `directory`; one left there by a run that was killed is
// removed.
std::expected<Descriptor, std::string> create_part(int directory,
                                                   const char* name = kPartFileName.data()) {
  Descriptor fd = platform::create_child_file(directory, name, 0666);
  if (!fd && errno == EEXIST) {
    if (platform::remove_child(directory, name) != 0)
      return std::unexpected(last_system_error_text());
    fd = platform::create_child_file(directory, name, 0666);
  }
  if (!fd) return std::unexpected(last_system_error_text());
  return fd;
}

// What a file renamed over `leaf` in `directory` replaces: the size of a regular file there, and
// a descriptor that frees it later (hold_if_freed). Refused as opening it for writing would refuse
// it: nothing is written through a link planted in the install, and a directory is not replaced by
// a file.
struct Replaced {
  std::optional<std::uint64_t> size;
  Descriptor held;
};

std::expected<Replaced, std::string> replaced_file(int directory, const std::string& leaf) {
  Replaced replaced;
  auto info = platform::stat_child(directory, leaf.c_str());
  if (!info) return replaced;
  if (S_ISLNK(info->st_mode)) return std::unexpected(system_error_text(ELOOP));
  if (S_ISDIR(info->st_mode)) return std::unexpected(system_error_text(EISDIR));
  if (S_ISREG(info->st_mode)) replaced.size = std::uint64_t(info->st_size);
  replaced.held = hold_if_freed(directory, leaf, *info);
  return replaced;
}

}  // namespace

Descriptor hold_if_freed(int directory, const std::string& name, const struct stat& info) {
  // Only the last name of a regular file frees its blocks when it goes.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return {};
  return platform::open_child_for_reading(directory, name.c_str());
}

std::expected<void, std::string> Unpacker::directory(std::string_view name) {
  auto fd = tree_.open_path(name);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<PartTarget, std::string> Unpacker::parent_of(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto parent = tree_.open_path(slash == std::string_view::npos ? "" : name.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  // These name the directory itself, which cannot be opened as a file.
  if (leaf.empty() || leaf == "." || leaf == "..")
    return std::unexpected(system_error_text(EISDIR));
  return PartTarget{*parent, std::string(leaf), {}};
}

std::expected<PartTarget, std::string> Unpacker::part_target(std::string_view name) {
  auto target = parent_of(name);
  if (target && name.find('/') != std::string_view::npos) {
    target->held = platform::open_child_directory(target->directory, ".");
    if (!target->held) return std::unexpected(last_system_error_text());
    target->directory = target->held.get();
  }
  return target;
}

std::expected<void, std::string> Unpacker::file(std::size_t index, const zip::Entry& entry) {
  auto target = parent_of(entry.name);
  if (!target) return std::unexpected(target.error());
  const int parent = target->directory;
  const std::string& leaf_name = target->leaf;
  auto existing = replaced_file(parent, leaf_name);
  if (!existing) return std::unexpected(existing.error());
  const bool same_size = existing->size == entry.size;
  Descriptor replaced = std::move(existing->held);

  // Small entries are decoded (and their CRC-32 checked) first; one whose bytes are already the
  // file's leaves the file in place, so an update over an installed build replaces only what
  // changed.
  const bool buffered = entry.size <= kBufferedLimit && decoded_in_memory(entry);
  std::span<const std::uint8_t> bytes;
  if (buffered) {
    auto decoded = decode_buffered(index, entry);
    if (!decoded) {
      release_decoded();
      return std::unexpected(decoded.error());
    }
    bytes = *decoded;
    if (same_size && holds(parent, leaf_name, bytes)) {
      release_decoded();
      return {};
    }
  } else if (same_size && entry.data.stream == nullptr && zip::Decoder::streams(entry)) {
    // A large entry is decoded once to compare it; only when it differs is it decoded again into
    // the new file (bytes that arrive once, from the network, are never compared).
    auto same = streams_into_same(entry, parent, leaf_name);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
  }

  // The data goes to a temporary file beside the target, which replaces the target only once it
  // is complete and its CRC-32 checked: a failing entry leaves the old file as it was, other hard
  // links to the old file keep their content, and a running game keeps the inode it runs from.
  auto created = create_part(parent);
  if (!created) {
    release_decoded();
    return std::unexpected(created.error());
  }
  Descriptor file = std::move(*created);
  const int fd = file.get();

  std::expected<void, std::string> copied;
  if (buffered) {
    copied = write_all(fd, bytes);
    release_decoded();
  } else if (entry.size <= kBufferedLimit) {
    copied = decode_and_write(index, entry, fd);
  } else if (zip::Decoder::streams(entry)) {
    copied = stream_into_file(entry, fd);
  } else {
    copied = decode_through_scratch(entry, parent, fd);
  }
  // The disk starts on it now, so that the flush before the version or journal names it finds
  // little left to write.
  if (copied) platform::start_writing_out(fd);
  if (copied) copied = file.close();
  if (copied &&
      platform::rename_child(parent, kPartFileName.data(), parent, leaf_name.c_str()) != 0)
    copied = std::unexpected(last_system_error_text());
  if (!copied) {
    platform::discard_child(parent, kPartFileName.data());
    return copied;
  }
  if (replaced) replaced_.close(std::move(replaced));
  return {};
}

std::string part_name(std::size_t index) {
  return std::string(kPartFileName) + "-" + std::to_string(index);
}

bool is_part_name(std::string_view name) {
  if (!name.starts_with(kPartFileName)) return false;
  name.remove_prefix(kPartFileName.size());
  if (name.empty()) return true;
  if (name.size() < 2 || name.front() != '-') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A worker's file is written as file() writes one, the name it replaces checked first; only the
// comparison with a file of the same size is left out (a download's target holds no such file:
// the update fetches only what is missing).
Written DecodeWorkers::write(zip::Decoder& decoder, Job& job, Decoded& slot) {
  Written written;
  written.index = job.index;
  written.target = std::move(job.target);
  const int directory = written.target.directory;
  const auto done = [&](std::expected<void, std::string> result) {
    written.result = std::move(result);
    if (!written.result) written.replaced = {};
    return std::move(written);
  };
  auto existing = replaced_file(directory, written.target.leaf);
  if (!existing) return done(std::unexpected(existing.error()));
  written.replaced = std::move(existing->held);
  slot.decode(decoder, job.index, job.entry);
  if (!slot.result) return done(std::unexpected(slot.result.error()));
  job.input.reset();

  const std::string part = part_name(job.index);
  auto created = create_part(directory, part.c_str());
  if (!created) return done(std::unexpected(created.error()));
  auto copied = write_all(created->get(), {slot.buffer.get(), slot.size});
  if (copied) platform::start_writing_out(created->get());
  if (copied) copied = created->close();
  if (!copied) platform::discard_child(directory, part.c_str());
  return done(std::move(copied));
}

std::expected<void, std::string> Unpacker::place(Written written) {
  if (!written.result) return std::move(written.result);
  const int directory = written.target.directory;
  const std::string part = part_name(written.index);
  if (platform::rename_child(directory, part.c_str(), directory, written.target.leaf.c_str()) !=
      0) {
    auto failed = std::unexpected(last_system_error_text());
    platform::discard_child(directory, part.c_str());
    return failed;
  }
  if (written.replaced) replaced_.close(std::move(written.replaced));
  return {};
}

bool Unpacker::holds(int directory, const std::string& name, std::span<const std::uint8_t> bytes) {
  Descriptor file = platform::open_child_for_reading(directory, name.c_str());
  if (!file) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  if (!compare_buffer_) compare_buffer_.reset(new char[kStreamBuffer]);
  std::size_t at = 0;
  while (true) {
    long got = platform::read_some(file.get(), {compare_buffer_.get(), kPiece});
    if (got < 0) return false;
    if (got == 0) return at == bytes.size();
    if (std::size_t(got) > bytes.size() - at ||
        std::memcmp(compare_buffer_.get(), bytes.data() + at, std::size_t(got)) != 0)
      return false;
    at += std::size_t(got);
  }
}

std::expected<bool, std::string> Unpacker::streams_into_same(const zip::Entry& entry, int directory,
                                                             const std::string& name) {
  Descriptor file = platform::open_child_for_reading(directory, name.c_str());
  if (!file) return false;
  if (!stream_buffer_) stream_buffer_.reset(new std::uint8_t[kStreamBuffer]);
  if (!compare_buffer_) compare_buffer_.reset(new char[kStreamBuffer]);
  constexpr std::string_view kDiffers = "differs";
  auto compared = decoder_.stream(
      entry, {stream_buffer_.get(), kStreamBuffer},
      [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        for (std::size_t at = 0; at < piece.size();) {
          long got = platform::read_some(
              file.get(), {compare_buffer_.get(), std::min(kStreamBuffer, piece.size() - at)});
          if (got <= 0 || std::memcmp(compare_buffer_.get(), piece.data() + at, std::size_t(got)))
            return std::unexpected(std::string(kDiffers));
          at += std::size_t(got);
        }
        return {};
      });
  if (compared) return platform::read_some(file.get(), {compare_buffer_.get(), 1}) == 0;
  if (compared.error() == kDiffers) return false;
  return std::unexpected(compared.error());
}

std::expected<std::span<const std::uint8_t>, std::string> Unpacker::decode_buffered(
    std::size_t index, const zip::Entry& entry) {
  DecodedSource* source = nullptr;
  if (ahead_ && DecodeAhead::decodes(ordinal_++)) source = &*ahead_;
  if (!source) {
    if (entry.size > buffer_size_) {
      buffer_size_ = std::max<std::size_t>(entry.size,
                                           std::min<std::size_t>(2 * buffer_size_, kBufferedLimit));
      buffer_.reset(new std::uint8_t[buffer_size_]);
    }
    std::span<std::uint8_t> out(buffer_.get(), std::size_t(entry.size));
    if (auto decoded = decoder_.decode(entry, out); !decoded)
      return std::unexpected(decoded.error());
    return out;
  }
  taken_ = source->take(index);
  taken_from_ = source;
  if (!taken_->result) return std::unexpected(taken_->result.error());
  return std::span<const std::uint8_t>(taken_->buffer.get(), taken_->size);
}

void Unpacker::release_decoded() {
  if (taken_) taken_from_->give_back(std::move(*taken_));
  taken_.reset();
}

std::expected<void, std::string> Unpacker::decode_and_write(std::size_t index,
                                                            const zip::Entry& entry, int fd) {
  if (decoded_in_memory(entry)) {
    auto decoded = decode_buffered(index, entry);
    auto written = decoded ? write_all(fd, *decoded) : std::unexpected(decoded.error());
    release_decoded();
    return written;
  }
  // Only a large entry that cannot be streamed, where no scratch file can be made, gets here:
  // no way around holding it in memory.
  std::unique_ptr<std::uint8_t[]> whole(new (std::nothrow) std::uint8_t[entry.size]);
  if (!whole) return std::unexpected(system_error_text(ENOMEM));
  std::span<std::uint8_t> out(whole.get(), std::size_t(entry.size));
  if (auto decoded = decoder_.decode(entry, out); !decoded) return decoded;
  return write_all(fd, out);
}

std::expected<void, std::string> Unpacker::stream_into_file(const zip::Entry& entry, int fd) {
  if (!stream_buffer_) stream_buffer_.reset(new std::uint8_t[kStreamBuffer]);
  return decoder_.stream(
      entry, {stream_buffer_.get(), kStreamBuffer},
      [fd](std::span<const std::uint8_t> piece) { return write_all(fd, piece); });
}

// Deflate64 has only a whole-buffer decoder. Its input and output meet in an unnamed file in the
// target's directory, which no other process can open or cut short under the mapping (a target
// or an archive that shrinks while mapped would fault), and whose pages stay reclaimable; the
// output is then written to the target like any other.
std::expected<void, std::string> Unpacker::decode_through_scratch(const zip::Entry& entry,
                                                                  int directory, int fd) {
  Descriptor scratch = platform::create_unnamed_file(directory);
  if (!scratch && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    return decode_and_write(0, entry, fd);  // a file system without unnamed files
  }
  if (!scratch) return std::unexpected(last_system_error_text());
  const int scratch_fd = scratch.get();
  const std::uint64_t input_at = entry.size;
  const std::uint64_t total = entry.size + entry.data.size;
  // Reserving the blocks first turns a full disk into an error here rather than a fault while
  // writing through the mapping.
  if (auto reserved = platform::reserve(scratch_fd, total); !reserved) return reserved;
  if (!stream_buffer_) stream_buffer_.reset(new std::uint8_t[kStreamBuffer]);
  for (std::uint64_t at = 0; at < entry.data.size;) {
    std::span<std::uint8_t> piece(stream_buffer_.get(), std::size_t(std::min<std::uint64_t>(
                                                            kStreamBuffer, entry.data.size - at)));
    if (auto ok = entry.data.read(at, piece); !ok) return ok;
    if (auto written = platform::write_all_at(
            scratch_fd, {reinterpret_cast<const char*>(piece.data()), piece.size()}, input_at + at);
        !written)
      return written;
    at += piece.size();
  }
  auto map = platform::SharedMapping::map(scratch_fd, std::size_t(total));
  if (!map) return std::unexpected(map.error());
  std::uint8_t* bytes = map->data();
  zip::Entry mapped = entry;
  mapped.data = zip::Data{};
  mapped.data.memory = {bytes + input_at, std::size_t(entry.data.size)};
  mapped.data.size = entry.data.size;
  std::span<std::uint8_t> out(bytes, std::size_t(entry.size));
  auto result = decoder_.decode(mapped, out);
  if (result) result = write_all(fd, out);
  return result;
}

}  // namespace cairnlight::install::unpack
