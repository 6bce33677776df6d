// Entry decoding: whole, into a buffer of exactly the declared size, or streamed through a
// small buffer for entries too large to hold (every method but Deflate64).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/zip/archive.hpp"
#include "platform/zip/deflate64.hpp"

namespace cairnlight::zip {

namespace {

constexpr std::string_view kSizeMismatch = "the decompressed size differs from the declared size";

// The dictionary never needs to exceed the entry (it is clamped to it); this caps what is left, for
// entries larger than the cap.
constexpr std::uint64_t kLzmaMemoryLimit = std::uint64_t(1) << 30;
// The streaming Zstandard decoder keeps a window of this many bits (zstd's own default limit);
// frames that need more are decoded whole.
constexpr int kZstdStreamWindowLog = 27;
// How much input a streaming codec reads between drops of the archive's pages behind it.
constexpr std::size_t kReleaseStep = std::size_t(8) << 20;
constexpr std::string_view kCorrupt = "the compressed data is corrupt or truncated";

std::unexpected<std::string> failure(std::string_view codec, std::string_view detail) {
  return std::unexpected("invalid " + std::string(codec) + " data: " + std::string(detail));
}

std::expected<void, std::string> decode_deflate(libdeflate_decompressor* decompressor,
                                                std::span<const std::uint8_t> in,
                                                std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  std::uint8_t none = 0;
  auto result = libdeflate_deflate_decompress_ex(decompressor, in.data(), in.size(),
                                                 out.empty() ? &none : out.data(), out.size(),
                                                 nullptr, &produced);
  switch (result) {
    case LIBDEFLATE_SUCCESS:
      if (produced != out.size()) return failure("Deflate", kSizeMismatch);
      return {};
    case LIBDEFLATE_INSUFFICIENT_SPACE:
    case LIBDEFLATE_SHORT_OUTPUT: return failure("Deflate", kSizeMismatch);
    default: return failure("Deflate", kCorrupt);
  }
}

std::expected<void, std::string> decode_deflate64(std::span<const std::uint8_t> in,
                                                  std::span<std::uint8_t> out) {
  auto produced = inflate64(in, out);
  if (!produced) return std::unexpected(produced.error());
  if (*produced != out.size()) return failure("Deflate64", kSizeMismatch);
  return {};
}

std::expected<void, std::string> decode_bzip2(std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return failure("BZIP2", "out of memory");
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  char spare = 0;  // one byte past the declared size tells "too long" from "exactly right"
  int result = BZ_OK;
  while (true) {
    std::size_t in_chunk = std::min<std::size_t>(in.size() - in_at, UINT_MAX);
    std::size_t out_chunk = std::min<std::size_t>(out.size() - out_at, UINT_MAX);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + in_at));
    stream.avail_in = unsigned(in_chunk);
    if (out_chunk == 0) {
      stream.next_out = &spare;
      stream.avail_out = 1;
    } else {
      stream.next_out = reinterpret_cast<char*>(out.data() + out_at);
      stream.avail_out = unsigned(out_chunk);
    }
    unsigned avail_out_before = stream.avail_out;
    result = BZ2_bzDecompress(&stream);
    in_at += in_chunk - stream.avail_in;
    std::size_t produced = avail_out_before - stream.avail_out;
    if (out_chunk == 0 && produced != 0) {
      BZ2_bzDecompressEnd(&stream);
      return failure("BZIP2", kSizeMismatch);
    }
    out_at += out_chunk == 0 ? 0 : produced;
    if (result == BZ_STREAM_END) break;
    if (result != BZ_OK) break;
    if (in_at == in.size() && produced == 0 && stream.avail_in == 0) {
      result = BZ_UNEXPECTED_EOF;
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (result == BZ_STREAM_END) {
    if (out_at != out.size()) return failure("BZIP2", kSizeMismatch);
    return {};
  }
  if (result == BZ_MEM_ERROR) return failure("BZIP2", "out of memory");
  return failure("BZIP2", kCorrupt);
}

std::string lzma_detail(lzma_ret result) {
  switch (result) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the dictionary is too large";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_FORMAT_ERROR: return "not in the expected format";
    case LZMA_DATA_ERROR: return "the compressed data is corrupt";
    case LZMA_BUF_ERROR: return "the compressed data is truncated";
    default: return "decoding failed";
  }
}

// ZIP's LZMA: version (2 bytes), properties size (2 bytes, 5), then the raw LZMA1 stream.
// With the size known, the end-of-stream marker (general-purpose flag bit 1) is optional.
std::expected<lzma_options_lzma, std::string> lzma_options(std::span<const std::uint8_t> in,
                                                           std::uint64_t size) {
  if (in.size() < 9 || in[2] != 5 || in[3] != 0) return failure("LZMA", "the header is damaged");
  // Decode the five property bytes through a plain LZMA1 filter, then widen to LZMA1EXT.
  lzma_filter plain{LZMA_FILTER_LZMA1, nullptr};
  if (lzma_properties_decode(&plain, nullptr, in.data() + 4, 5) != LZMA_OK) {
    return failure("LZMA", "the properties are invalid");
  }
  lzma_options_lzma options = *static_cast<lzma_options_lzma*>(plain.options);
  std::free(plain.options);
  options.dict_size = std::uint32_t(std::min<std::uint64_t>(
      options.dict_size, std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN)));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = std::uint32_t(size);
  options.ext_size_high = std::uint32_t(size >> 32);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder_memusage(filters) > kLzmaMemoryLimit) {
    return failure("LZMA", lzma_detail(LZMA_MEMLIMIT_ERROR));
  }
  return options;
}

std::expected<void, std::string> decode_lzma(std::span<const std::uint8_t> in,
                                             std::span<std::uint8_t> out) {
  auto options = lzma_options(in, out.size());
  if (!options) return std::unexpected(options.error());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::size_t in_at = 9;
  std::size_t out_at = 0;
  std::uint8_t none = 0;
  lzma_ret result = lzma_raw_buffer_decode(filters, nullptr, in.data(), &in_at, in.size(),
                                           out.empty() ? &none : out.data(), &out_at, out.size());
  if (result != LZMA_OK) return failure("LZMA", lzma_detail(result));
  if (out_at != out.size()) return failure("LZMA", kSizeMismatch);
  return {};
}

std::expected<void, std::string> decode_xz(std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out) {
  std::uint64_t memory_limit = kLzmaMemoryLimit;
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  std::uint8_t spare = 0;
  lzma_ret result = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, in.data(), &in_at,
                                              in.size(), out.empty() ? &spare : out.data(),
                                              &out_at, out.size());
  if (result == LZMA_BUF_ERROR && out_at == out.size()) return failure("XZ", kSizeMismatch);
  if (result != LZMA_OK) return failure("XZ", lzma_detail(result));
  if (out_at != out.size()) return failure("XZ", kSizeMismatch);
  return {};
}

std::expected<void, std::string> decode_zstd(ZSTD_DCtx* context, std::span<const std::uint8_t> in,
                                             std::span<std::uint8_t> out) {
  std::uint8_t none = 0;
  std::size_t produced = ZSTD_decompressDCtx(context, out.empty() ? &none : out.data(), out.size(),
                                             in.data(), in.size());
  if (ZSTD_isError(produced)) {
    if (ZSTD_getErrorCode(produced) == ZSTD_error_dstSize_tooSmall) {
      return failure("Zstandard", kSizeMismatch);
    }
    return failure("Zstandard", ZSTD_getErrorName(produced));
  }
  if (produced != out.size()) return failure("Zstandard", kSizeMismatch);
  return {};
}

// Collects a streaming codec's output in the caller's buffer and hands it on whenever the buffer
// is full, counting it against the declared size and keeping the running CRC-32.
class Pieces {
 public:
  Pieces(std::string_view codec, const Entry& entry, std::span<std::uint8_t> buffer,
         const Decoder::Sink& sink)
      : codec_(codec), entry_(entry), buffer_(buffer), sink_(sink) {}

  // Where the codec writes next: the free part of the buffer, no more than the declared size
  // leaves; once all of it is there, one spare byte that must stay unwritten.
  std::span<std::uint8_t> room() {
    std::uint64_t left = entry_.size - total_ - filled_;
    if (left == 0) return {&spare_, 1};
    return buffer_.subspan(filled_,
                           std::size_t(std::min<std::uint64_t>(buffer_.size() - filled_, left)));
  }

  // Takes the `count` bytes the codec wrote at room(), having read `consumed` input bytes.
  std::expected<void, std::string> advance(std::size_t count, std::size_t consumed) {
    if (count == 0) return {};
    if (total_ + filled_ == entry_.size) return failure(codec_, kSizeMismatch);
    filled_ += count;
    if (filled_ < buffer_.size()) return {};
    if (consumed - released_ >= kReleaseStep) {
      release_data(entry_, released_, consumed);
      released_ = consumed;
    }
    return flush();
  }

  // After the codec's end: hands on the rest, then checks the size and the CRC-32.
  std::expected<void, std::string> finish() {
    if (auto ok = flush(); !ok) return ok;
    if (total_ != entry_.size) return failure(codec_, kSizeMismatch);
    return check_crc(entry_, crc_);
  }

 private:
  std::expected<void, std::string> flush() {
    if (filled_ == 0) return {};
    std::span<const std::uint8_t> piece = buffer_.first(filled_);
    crc_ = crc32(piece, crc_);
    total_ += filled_;
    filled_ = 0;
    return sink_(piece);
  }

  std::string_view codec_;
  const Entry& entry_;
  std::span<std::uint8_t> buffer_;
  const Decoder::Sink& sink_;
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
  std::uint32_t crc_ = 0;
  std::size_t released_ = 0;
  std::uint8_t spare_ = 0;
};

std::expected<void, std::string> stream_stored(const Entry& entry, std::size_t slice,
                                               const Decoder::Sink& sink) {
  if (entry.data.size() != entry.size) return std::unexpected(std::string(kSizeMismatch));
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < entry.data.size(); at += slice) {
    auto piece = entry.data.subspan(at, std::min(slice, entry.data.size() - at));
    crc = crc32(piece, crc);
    if (auto ok = sink(piece); !ok) return ok;
    release_data(entry, at, at + piece.size());
  }
  return check_crc(entry, crc);
}

std::expected<void, std::string> stream_deflate(const Entry& entry, Pieces& out) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return failure("Deflate", "out of memory");
  auto decoded = [&]() -> std::expected<void, std::string> {
    std::size_t in_at = 0;
    int result = Z_OK;
    do {
      std::size_t in_chunk = std::min<std::size_t>(entry.data.size() - in_at, UINT_MAX);
      auto room = out.room();
      stream.next_in = const_cast<Bytef*>(entry.data.data() + in_at);
      stream.avail_in = uInt(in_chunk);
      stream.next_out = room.data();
      stream.avail_out = uInt(room.size());
      result = inflate(&stream, Z_NO_FLUSH);
      in_at += in_chunk - stream.avail_in;
      if (auto ok = out.advance(room.size() - stream.avail_out, in_at); !ok) return ok;
    } while (result == Z_OK);
    if (result == Z_STREAM_END) return out.finish();
    if (result == Z_MEM_ERROR) return failure("Deflate", "out of memory");
    return failure("Deflate", kCorrupt);  // a stream that ends early stops with Z_BUF_ERROR
  }();
  inflateEnd(&stream);
  return decoded;
}

std::expected<void, std::string> stream_bzip2(const Entry& entry, Pieces& out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return failure("BZIP2", "out of memory");
  auto decoded = [&]() -> std::expected<void, std::string> {
    std::size_t in_at = 0;
    while (true) {
      std::size_t in_chunk = std::min<std::size_t>(entry.data.size() - in_at, UINT_MAX);
      auto room = out.room();
      stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(entry.data.data() + in_at));
      stream.avail_in = unsigned(in_chunk);
      stream.next_out = reinterpret_cast<char*>(room.data());
      stream.avail_out = unsigned(room.size());
      int result = BZ2_bzDecompress(&stream);
      in_at += in_chunk - stream.avail_in;
      std::size_t produced = room.size() - stream.avail_out;
      if (auto ok = out.advance(produced, in_at); !ok) return ok;
      if (result == BZ_STREAM_END) return out.finish();
      if (result == BZ_MEM_ERROR) return failure("BZIP2", "out of memory");
      if (result != BZ_OK || (in_at == entry.data.size() && produced == 0)) {
        return failure("BZIP2", kCorrupt);
      }
    }
  }();
  BZ2_bzDecompressEnd(&stream);
  return decoded;
}

// LZMA and XZ alike, once `stream` has its decoder; the input starts `start` bytes into the data.
std::expected<void, std::string> stream_lzma(std::string_view codec, lzma_stream& stream,
                                             const Entry& entry, std::size_t start, Pieces& out) {
  stream.next_in = entry.data.data() + start;
  stream.avail_in = entry.data.size() - start;
  lzma_ret result = LZMA_OK;
  do {
    auto room = out.room();
    stream.next_out = room.data();
    stream.avail_out = room.size();
    result = lzma_code(&stream, LZMA_FINISH);
    auto ok = out.advance(room.size() - stream.avail_out, entry.data.size() - stream.avail_in);
    if (!ok) return ok;
  } while (result == LZMA_OK);
  if (result != LZMA_STREAM_END) return failure(codec, lzma_detail(result));
  return out.finish();
}

std::expected<void, std::string> stream_lzma(const Entry& entry, Pieces& out) {
  auto options = lzma_options(entry.data, entry.size);
  if (!options) return std::unexpected(options.error());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_ret result = lzma_raw_decoder(&stream, filters); result != LZMA_OK) {
    return failure("LZMA", lzma_detail(result));
  }
  auto decoded = stream_lzma("LZMA", stream, entry, 9, out);
  lzma_end(&stream);
  return decoded;
}

std::expected<void, std::string> stream_xz(const Entry& entry, Pieces& out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_ret result = lzma_stream_decoder(&stream, kLzmaMemoryLimit, 0); result != LZMA_OK) {
    return failure("XZ", lzma_detail(result));
  }
  auto decoded = stream_lzma("XZ", stream, entry, 0, out);
  lzma_end(&stream);
  return decoded;
}

std::expected<void, std::string> stream_zstd(ZSTD_DCtx* context, const Entry& entry, Pieces& out) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer in{entry.data.data(), entry.data.size(), 0};
  while (true) {
    auto room = out.room();
    ZSTD_outBuffer piece{room.data(), room.size(), 0};
    std::size_t hint = ZSTD_decompressStream(context, &piece, &in);
    if (ZSTD_isError(hint)) return failure("Zstandard", ZSTD_getErrorName(hint));
    if (auto ok = out.advance(piece.pos, in.pos); !ok) return ok;
    // A frame done and flushed with no input left is the end; input left is the next frame.
    if (hint == 0 && in.pos == in.size) return out.finish();
    if (in.pos < in.size || piece.pos == piece.size) continue;
    // All input read, the output not full and the frame not done: it is cut short.
    return failure("Zstandard", ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return std::uint32_t(libdeflate_crc32(crc, bytes.data(), bytes.size()));
}

std::expected<void, std::string> check_crc(const Entry& entry, std::uint32_t actual) {
  if (actual != entry.crc32) return std::unexpected(std::string(kInvalidChecksum));
  return {};
}

struct Decoder::Impl {
  libdeflate_decompressor* deflate = nullptr;
  ZSTD_DCtx* zstd = nullptr;
  ZSTD_DCtx* zstd_stream = nullptr;  // with a bounded window
  ~Impl() {
    if (deflate) libdeflate_free_decompressor(deflate);
    if (zstd) ZSTD_freeDCtx(zstd);
    if (zstd_stream) ZSTD_freeDCtx(zstd_stream);
  }
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<void, std::string> Decoder::decode(const Entry& entry, std::span<std::uint8_t> out) {
  if (out.size() != entry.size) return std::unexpected(std::string(kSizeMismatch));
  std::expected<void, std::string> decoded;
  switch (entry.method) {
    case kStored:
      if (entry.data.size() != out.size()) return std::unexpected(std::string(kSizeMismatch));
      if (!out.empty()) std::memcpy(out.data(), entry.data.data(), out.size());
      break;
    case kDeflate:
      if (!impl_->deflate) impl_->deflate = libdeflate_alloc_decompressor();
      if (!impl_->deflate) return failure("Deflate", "out of memory");
      decoded = decode_deflate(impl_->deflate, entry.data, out);
      break;
    case kDeflate64: decoded = decode_deflate64(entry.data, out); break;
    case kBzip2: decoded = decode_bzip2(entry.data, out); break;
    case kLzma: decoded = decode_lzma(entry.data, out); break;
    case kXz: decoded = decode_xz(entry.data, out); break;
    case kZstandard:
      if (!impl_->zstd) {
        impl_->zstd = ZSTD_createDCtx();
        if (!impl_->zstd) return failure("Zstandard", "out of memory");
        // Decoding into one flat buffer needs no window buffer, so no window is too large.
        ZSTD_DCtx_setParameter(impl_->zstd, ZSTD_d_windowLogMax,
                               ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
      }
      decoded = decode_zstd(impl_->zstd, entry.data, out);
      break;
    default:
      return std::unexpected(std::string(kUnsupportedPrefix) + "compression method " +
                             std::to_string(entry.method) + " is not supported");
  }
  if (!decoded) return decoded;
  return check_crc(entry, crc32(out));
}

bool Decoder::streams(const Entry& entry) {
  if (entry.method == kDeflate64) return false;
  if (entry.method != kZstandard) return true;
  // A frame header that cannot be read fails either way, with the same message.
  ZSTD_frameHeader header{};
  return ZSTD_getFrameHeader(&header, entry.data.data(), entry.data.size()) != 0 ||
         header.windowSize <= (std::uint64_t(1) << kZstdStreamWindowLog);
}

std::expected<void, std::string> Decoder::stream(const Entry& entry, std::span<std::uint8_t> buffer,
                                                 const Sink& sink) {
  switch (entry.method) {
    case kStored: return stream_stored(entry, buffer.size(), sink);
    case kDeflate: {
      Pieces out("Deflate", entry, buffer, sink);
      return stream_deflate(entry, out);
    }
    case kBzip2: {
      Pieces out("BZIP2", entry, buffer, sink);
      return stream_bzip2(entry, out);
    }
    case kLzma: {
      Pieces out("LZMA", entry, buffer, sink);
      return stream_lzma(entry, out);
    }
    case kXz: {
      Pieces out("XZ", entry, buffer, sink);
      return stream_xz(entry, out);
    }
    case kZstandard: {
      if (!impl_->zstd_stream) {
        impl_->zstd_stream = ZSTD_createDCtx();
        if (!impl_->zstd_stream) return failure("Zstandard", "out of memory");
        ZSTD_DCtx_setParameter(impl_->zstd_stream, ZSTD_d_windowLogMax, kZstdStreamWindowLog);
      }
      Pieces out("Zstandard", entry, buffer, sink);
      return stream_zstd(impl_->zstd_stream, entry, out);
    }
    default:
      return std::unexpected(std::string(kUnsupportedPrefix) + "compression method " +
                             std::to_string(entry.method) + " is not supported");
  }
}

std::expected<std::vector<std::uint8_t>, std::string> Decoder::read(const Entry& entry) {
  std::vector<std::uint8_t> bytes(entry.size);
  if (auto ok = decode(entry, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

}  // namespace cairnlight::zip
