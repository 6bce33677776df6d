// Entry decoding: whole, into a buffer of exactly the declared size, or streamed through a
// small buffer for entries too large to hold (every method but Deflate64). Each codec that can
// stream has one decoding loop, which whole decoding runs with the caller's buffer as its window;
// Deflate (libdeflate, or ISA-L for larger entries), Deflate64 and Zstandard also decode whole
// input in one call, which is faster where the entry fits in memory. Streamed Deflate goes through
// ISA-L's inflate, about twice as fast as zlib's on the same data.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lzma.h>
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
// How much compressed data a streaming codec reads from the archive file at a time.
constexpr std::size_t kInputPiece = std::size_t(1) << 20;
constexpr std::string_view kCorrupt = "the compressed data is corrupt or truncated";

std::unexpected<std::string> failure(std::string_view codec, std::string_view detail) {
  return std::unexpected("invalid " + std::string(codec) + " data: " + std::string(detail));
}

// A reused heap buffer that only grows.
class Buffer {
 public:
  std::span<std::uint8_t> get(std::size_t size) {
    if (size > capacity_) {
      bytes_.reset(new std::uint8_t[size]);
      capacity_ = size;
    }
    return {bytes_.get(), size};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// All of an entry's compressed data: in place when the archive is in memory, else read into
// `buffer`.
std::expected<std::span<const std::uint8_t>, std::string> whole_input(const Data& data,
                                                                      Buffer& buffer) {
  if (data.in_memory()) return data.memory;
  auto bytes = buffer.get(std::size_t(data.size));
  if (auto ok = data.read(0, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

// An entry's compressed data piece by piece, for the streaming codecs.
class Input {
 public:
  Input(const Data& data, Buffer& buffer) : data_(data), buffer_(buffer) {}

  bool finished() const { return at_ == data_.size; }

  // The next piece (empty once all is read), or the read's error text.
  std::expected<std::span<const std::uint8_t>, std::string> next() {
    std::size_t count = std::size_t(std::min<std::uint64_t>(data_.size - at_, kInputPiece));
    std::span<const std::uint8_t> piece;
    if (data_.in_memory()) {
      piece = data_.memory.subspan(std::size_t(at_), count);
    } else {
      auto bytes = buffer_.get(count);
      if (auto ok = data_.read(at_, bytes); !ok) return std::unexpected(ok.error());
      piece = bytes;
    }
    at_ += count;
    return piece;
  }

 private:
  const Data& data_;
  Buffer& buffer_;
  std::uint64_t at_ = 0;
};

// ISA-L inflates whole entries about a quarter faster than libdeflate from tens of KiB up, and
// slower on small ones (Decoder::kIsalFrom); its counters are 32 bits.
bool inflates_with_isal(std::size_t from, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) {
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  return out.size() >= from && out.size() <= kMost && in.size() <= kMost;
}

// Decodes all of `in` into exactly `out` with ISA-L. True only when the final block ends with
// `out` full; anything else (damaged, cut short, too long or too short) is left to libdeflate,
// whose verdict and message then stand, so that damaged data gets the same message at any size.
// ISA-L is laxer in one respect: it takes a Huffman code with unused codewords, which libdeflate
// refuses; such a stream that still gives the declared size and CRC-32 is accepted, as it always
// was when streamed.
bool inflate_whole(inflate_state& state, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out) {
  isal_inflate_init(&state);
  state.crc_flag = ISAL_DEFLATE;
  state.next_in = const_cast<std::uint8_t*>(in.data());
  state.avail_in = std::uint32_t(in.size());
  state.next_out = out.data();
  state.avail_out = std::uint32_t(out.size());
  return isal_inflate_stateless(&state) == ISAL_DECOMP_OK && state.avail_out == 0;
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
    case LIBDEFLATE_SHORT_OUTPUT:
      return failure("Deflate", kSizeMismatch);
    default:
      return failure("Deflate", kCorrupt);
  }
}

std::expected<void, std::string> decode_deflate64(std::span<const std::uint8_t> in,
                                                  std::span<std::uint8_t> out) {
  auto produced = inflate64(in, out);
  if (!produced) return std::unexpected(produced.error());
  if (*produced != out.size()) return failure("Deflate64", kSizeMismatch);
  return {};
}

std::string lzma_detail(lzma_ret result) {
  switch (result) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "the dictionary is too large";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_DATA_ERROR:
      return "the compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "the compressed data is truncated";
    default:
      return "decoding failed";
  }
}

// ZIP's LZMA: version (2 bytes), properties size (2 bytes, 5), then the raw LZMA1 stream.
// With the size known, the end-of-stream marker (general-purpose flag bit 1) is optional.
constexpr std::size_t kLzmaHeader = 9;

std::expected<lzma_options_lzma, std::string> lzma_options(std::span<const std::uint8_t> in,
                                                           std::uint64_t size) {
  if (in.size() < kLzmaHeader || in[2] != 5 || in[3] != 0) {
    return failure("LZMA", "the header is damaged");
  }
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

  // Takes the `count` bytes the codec wrote at room().
  std::expected<void, std::string> advance(std::size_t count) {
    if (count == 0) return {};
    if (total_ + filled_ == entry_.size) return failure(codec_, kSizeMismatch);
    filled_ += count;
    if (filled_ < buffer_.size()) return {};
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
  std::uint8_t spare_ = 0;
};

std::expected<void, std::string> stream_stored(const Entry& entry, std::span<std::uint8_t> buffer,
                                               const Decoder::Sink& sink) {
  if (entry.data.size != entry.size) return std::unexpected(std::string(kSizeMismatch));
  if (buffer.empty() && entry.size != 0) return std::unexpected(std::string(kSizeMismatch));
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < entry.data.size;) {
    auto piece =
        buffer.first(std::size_t(std::min<std::uint64_t>(buffer.size(), entry.data.size - at)));
    if (auto ok = entry.data.read(at, piece); !ok) return ok;
    crc = crc32(piece, crc);
    if (auto ok = sink(piece); !ok) return ok;
    at += piece.size();
  }
  return check_crc(entry, crc);
}

std::expected<void, std::string> stream_deflate(inflate_state& stream, Input& in, Pieces& out) {
  isal_inflate_init(&stream);  // raw Deflate: no wrapper, no checksum of its own
  stream.crc_flag = ISAL_DEFLATE;
  while (stream.block_state != ISAL_BLOCK_FINISH) {
    if (stream.avail_in == 0 && !in.finished()) {
      auto piece = in.next();
      if (!piece) return std::unexpected(piece.error());
      stream.next_in = const_cast<std::uint8_t*>(piece->data());
      stream.avail_in = std::uint32_t(piece->size());
    }
    const std::uint32_t had_in = stream.avail_in;
    auto room = out.room();
    stream.next_out = room.data();
    stream.avail_out = std::uint32_t(room.size());
    if (isal_inflate(&stream) != ISAL_DECOMP_OK) return failure("Deflate", kCorrupt);
    const std::size_t produced = room.size() - stream.avail_out;
    if (auto ok = out.advance(produced); !ok) return ok;
    // Each call goes as far as its input and room allow: one that takes nothing and gives
    // nothing before the end found the input cut short.
    if (stream.block_state != ISAL_BLOCK_FINISH && produced == 0 && stream.avail_in == had_in)
      return failure("Deflate", kCorrupt);
  }
  return out.finish();
}

std::expected<void, std::string> stream_bzip2(Input& in, Pieces& out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return failure("BZIP2", "out of memory");
  auto decoded = [&]() -> std::expected<void, std::string> {
    while (true) {
      if (stream.avail_in == 0 && !in.finished()) {
        auto piece = in.next();
        if (!piece) return std::unexpected(piece.error());
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(piece->data()));
        stream.avail_in = unsigned(piece->size());
      }
      auto room = out.room();
      stream.next_out = reinterpret_cast<char*>(room.data());
      stream.avail_out = unsigned(room.size());
      int result = BZ2_bzDecompress(&stream);
      std::size_t produced = room.size() - stream.avail_out;
      if (auto ok = out.advance(produced); !ok) return ok;
      if (result == BZ_STREAM_END) return out.finish();
      if (result == BZ_MEM_ERROR) return failure("BZIP2", "out of memory");
      if (result != BZ_OK || (stream.avail_in == 0 && in.finished() && produced == 0)) {
        return failure("BZIP2", kCorrupt);
      }
    }
  }();
  BZ2_bzDecompressEnd(&stream);
  return decoded;
}

// LZMA and XZ alike, once `stream` has its decoder and its first input.
std::expected<void, std::string> stream_lzma(std::string_view codec, lzma_stream& stream, Input& in,
                                             Pieces& out) {
  lzma_ret result = LZMA_OK;
  do {
    if (stream.avail_in == 0 && !in.finished()) {
      auto piece = in.next();
      if (!piece) return std::unexpected(piece.error());
      stream.next_in = piece->data();
      stream.avail_in = piece->size();
    }
    auto room = out.room();
    stream.next_out = room.data();
    stream.avail_out = room.size();
    result = lzma_code(&stream, in.finished() ? LZMA_FINISH : LZMA_RUN);
    if (auto ok = out.advance(room.size() - stream.avail_out); !ok) return ok;
  } while (result == LZMA_OK);
  if (result != LZMA_STREAM_END) return failure(codec, lzma_detail(result));
  return out.finish();
}

std::expected<void, std::string> stream_lzma(const Entry& entry, Input& in, Pieces& out) {
  auto first = in.next();
  if (!first) return std::unexpected(first.error());
  auto options = lzma_options(*first, entry.size);
  if (!options) return std::unexpected(options.error());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_ret result = lzma_raw_decoder(&stream, filters); result != LZMA_OK) {
    return failure("LZMA", lzma_detail(result));
  }
  stream.next_in = first->data() + kLzmaHeader;
  stream.avail_in = first->size() - kLzmaHeader;
  auto decoded = stream_lzma("LZMA", stream, in, out);
  lzma_end(&stream);
  return decoded;
}

std::expected<void, std::string> stream_xz(Input& in, Pieces& out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_ret result = lzma_stream_decoder(&stream, kLzmaMemoryLimit, 0); result != LZMA_OK) {
    return failure("XZ", lzma_detail(result));
  }
  auto decoded = stream_lzma("XZ", stream, in, out);
  lzma_end(&stream);
  return decoded;
}

std::expected<void, std::string> stream_zstd(ZSTD_DCtx* context, Input& in, Pieces& out) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer input{nullptr, 0, 0};
  while (true) {
    if (input.pos == input.size && !in.finished()) {
      auto piece = in.next();
      if (!piece) return std::unexpected(piece.error());
      input = {piece->data(), piece->size(), 0};
    }
    auto room = out.room();
    ZSTD_outBuffer piece{room.data(), room.size(), 0};
    std::size_t hint = ZSTD_decompressStream(context, &piece, &input);
    if (ZSTD_isError(hint)) return failure("Zstandard", ZSTD_getErrorName(hint));
    if (auto ok = out.advance(piece.pos); !ok) return ok;
    bool all_read = input.pos == input.size && in.finished();
    // A frame done and flushed with no input left is the end; input left is the next frame.
    if (hint == 0 && all_read) return out.finish();
    if (!all_read || piece.pos == piece.size) continue;
    // All input read, the output not full and the frame not done: it is cut short.
    return failure("Zstandard", ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  }
}

}  // namespace

// ISA-L's CRC-32 (the same as zlib's and gzip's) runs about four times as fast as libdeflate's
// where the processor has carry-less multiplication on wide vectors.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

std::expected<void, std::string> check_crc(const Entry& entry, std::uint32_t actual) {
  if (actual != entry.crc32) return std::unexpected(std::string(kInvalidChecksum));
  return {};
}

struct Decoder::Impl {
  std::size_t isal_from = kIsalFrom;
  libdeflate_decompressor* deflate = nullptr;
  ZSTD_DCtx* zstd = nullptr;
  ZSTD_DCtx* zstd_stream = nullptr;        // with a bounded window
  std::unique_ptr<inflate_state> inflate;  // about 85 KiB: made once, for ISA-L's Deflate
  Buffer input;                            // compressed data read from the archive file
  ~Impl() {
    if (deflate) libdeflate_free_decompressor(deflate);
    if (zstd) ZSTD_freeDCtx(zstd);
    if (zstd_stream) ZSTD_freeDCtx(zstd_stream);
  }
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::Decoder(std::size_t isal_from) : impl_(std::make_unique<Impl>()) {
  impl_->isal_from = isal_from;
}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<void, std::string> Decoder::decode(const Entry& entry, std::span<std::uint8_t> out) {
  if (out.size() != entry.size) return std::unexpected(std::string(kSizeMismatch));
  switch (entry.method) {
    case kStored:
      if (entry.data.size != out.size()) return std::unexpected(std::string(kSizeMismatch));
      if (auto ok = entry.data.read(0, out); !ok) return ok;
      break;
    case kDeflate:
    case kDeflate64:
    case kZstandard: {
      auto in = whole_input(entry.data, impl_->input);
      if (!in) return std::unexpected(in.error());
      std::expected<void, std::string> decoded;
      if (entry.method == kDeflate) {
        if (inflates_with_isal(impl_->isal_from, *in, out)) {
          if (!impl_->inflate) impl_->inflate = std::make_unique<inflate_state>();
          // A CRC-32 that fails after ISA-L's success may still be data libdeflate refuses.
          if (inflate_whole(*impl_->inflate, *in, out) && check_crc(entry, crc32(out))) return {};
        }
        if (!impl_->deflate) impl_->deflate = libdeflate_alloc_decompressor();
        if (!impl_->deflate) return failure("Deflate", "out of memory");
        decoded = decode_deflate(impl_->deflate, *in, out);
      } else if (entry.method == kDeflate64) {
        decoded = decode_deflate64(*in, out);
      } else {
        if (!impl_->zstd) {
          impl_->zstd = ZSTD_createDCtx();
          if (!impl_->zstd) return failure("Zstandard", "out of memory");
          // Decoding into one flat buffer needs no window buffer, so no window is too large.
          ZSTD_DCtx_setParameter(impl_->zstd, ZSTD_d_windowLogMax,
                                 ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
        }
        decoded = decode_zstd(impl_->zstd, *in, out);
      }
      if (!decoded) return decoded;
      break;
    }
    default:
      // The streaming loop, with the whole output as its window; it checks the CRC-32 itself.
      return stream(entry, out, [](std::span<const std::uint8_t>) {
        return std::expected<void, std::string>();
      });
  }
  return check_crc(entry, crc32(out));
}

bool Decoder::streams(const Entry& entry) {
  if (entry.method == kDeflate64) return false;
  if (entry.method != kZstandard) return true;
  // A frame header that cannot be read fails either way, with the same message.
  std::uint8_t start[ZSTD_FRAMEHEADERSIZE_MAX];
  std::span<std::uint8_t> head(start,
                               std::size_t(std::min<std::uint64_t>(sizeof start, entry.data.size)));
  if (!entry.data.read(0, head)) return true;
  ZSTD_frameHeader header{};
  return ZSTD_getFrameHeader(&header, head.data(), head.size()) != 0 ||
         header.windowSize <= (std::uint64_t(1) << kZstdStreamWindowLog);
}

std::expected<void, std::string> Decoder::stream(const Entry& entry, std::span<std::uint8_t> buffer,
                                                 const Sink& sink) {
  Input in(entry.data, impl_->input);
  switch (entry.method) {
    case kStored:
      return stream_stored(entry, buffer, sink);
    case kDeflate: {
      if (!impl_->inflate) impl_->inflate = std::make_unique<inflate_state>();
      Pieces out("Deflate", entry, buffer, sink);
      return stream_deflate(*impl_->inflate, in, out);
    }
    case kBzip2: {
      Pieces out("BZIP2", entry, buffer, sink);
      return stream_bzip2(in, out);
    }
    case kLzma: {
      Pieces out("LZMA", entry, buffer, sink);
      return stream_lzma(entry, in, out);
    }
    case kXz: {
      Pieces out("XZ", entry, buffer, sink);
      return stream_xz(in, out);
    }
    case kZstandard: {
      if (!impl_->zstd_stream) {
        impl_->zstd_stream = ZSTD_createDCtx();
        if (!impl_->zstd_stream) return failure("Zstandard", "out of memory");
        ZSTD_DCtx_setParameter(impl_->zstd_stream, ZSTD_d_windowLogMax, kZstdStreamWindowLog);
      }
      Pieces out("Zstandard", entry, buffer, sink);
      return stream_zstd(impl_->zstd_stream, in, out);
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
