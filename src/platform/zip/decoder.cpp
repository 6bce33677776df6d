// Whole-entry decoding: every method writes into a buffer of exactly the declared size, which
// lets the installer decode straight into the target file's mapping.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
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
    default: return failure("Deflate", "the compressed data is corrupt or truncated");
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
  return failure("BZIP2", "the compressed data is corrupt or truncated");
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
std::expected<void, std::string> decode_lzma(std::span<const std::uint8_t> in,
                                             std::span<std::uint8_t> out) {
  if (in.size() < 9 || in[2] != 5 || in[3] != 0) return failure("LZMA", "the header is damaged");
  lzma_options_lzma options{};
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Decode the five property bytes through a plain LZMA1 filter, then widen to LZMA1EXT.
  lzma_filter plain{LZMA_FILTER_LZMA1, nullptr};
  if (lzma_properties_decode(&plain, nullptr, in.data() + 4, 5) != LZMA_OK) {
    return failure("LZMA", "the properties are invalid");
  }
  options = *static_cast<lzma_options_lzma*>(plain.options);
  std::free(plain.options);
  options.dict_size = std::uint32_t(std::min<std::uint64_t>(
      options.dict_size, std::max<std::uint64_t>(out.size(), LZMA_DICT_SIZE_MIN)));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = std::uint32_t(out.size());
  options.ext_size_high = std::uint32_t(std::uint64_t(out.size()) >> 32);
  filters[0].options = &options;
  if (lzma_raw_decoder_memusage(filters) > kLzmaMemoryLimit) {
    return failure("LZMA", lzma_detail(LZMA_MEMLIMIT_ERROR));
  }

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
  ~Impl() {
    if (deflate) libdeflate_free_decompressor(deflate);
    if (zstd) ZSTD_freeDCtx(zstd);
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

std::expected<std::vector<std::uint8_t>, std::string> Decoder::read(const Entry& entry) {
  std::vector<std::uint8_t> bytes(entry.size);
  if (auto ok = decode(entry, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

}  // namespace cairnlight::zip
