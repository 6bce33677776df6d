#include "chunks/store.hpp"

#include <cstdlib>
#include <memory>

#include <zstd.h>

#include "chunks/chunker.hpp"
#include "zstd_frame.hpp"

namespace cairnlight::chunks {

namespace {

// Publish compresses every new chunk of a build: the fastest regular level keeps it near the
// speed of a copy, and most of a game's bulk (textures, sound, packed data) is compressed already.
// On the benchmark's pack file in 64 KiB blocks, level 1 keeps 65.8% of the bytes at about
// 520 MB/s on one core; level 3 keeps 65.5% at 340 MB/s, and the fast levels below 1 keep 83%
// for at most a fifth more speed: every launcher would download a quarter more.
constexpr int kChunkLevel = 1;

std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

std::string chunk_path(const platform::Sha256Digest& hash) {
  const std::string hex = platform::to_hex(hash);
  return std::string(kStoreDirName) + '/' + hex.substr(0, 4) + '/' + hex + ".zst";
}

std::string index_url(std::string_view archive_url) {
  return std::string(without_query(archive_url)) + std::string(kIndexSuffix);
}

std::string chunk_url(std::string_view index, const platform::Sha256Digest& hash) {
  index = without_query(index);
  // The path starts at the first "/" after the authority; ".." never climbs above it.
  const std::size_t scheme = index.find("://");
  const std::size_t authority_from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t path_from = index.find('/', authority_from);
  if (path_from == std::string_view::npos) path_from = index.size();
  std::string_view directory = index.substr(0, path_from);
  const std::size_t last = index.rfind('/');
  if (last != std::string_view::npos && last >= path_from) {
    // The index's directory, then its parent.
    std::string_view inside = index.substr(0, last);
    const std::size_t parent = inside.rfind('/');
    directory = parent != std::string_view::npos && parent >= path_from
                    ? inside.substr(0, parent)
                    : index.substr(0, path_from);
  }
  return std::string(directory) + '/' + chunk_path(hash);
}

std::size_t compressed_bound(std::size_t size) {
  return ZSTD_compressBound(size);
}

std::size_t compress_chunk_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                            ZSTD_freeCCtx);
  const std::size_t written = ZSTD_compressCCtx(context.get(), out.data(), out.size(), bytes.data(),
                                                bytes.size(), kChunkLevel);
  // Only a missing context fails, with a bound-sized buffer.
  if (ZSTD_isError(written)) std::abort();
  return written;
}

std::vector<std::uint8_t> compress_chunk(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(compressed_bound(bytes.size()));
  out.resize(compress_chunk_into(bytes, out));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_chunk(
    std::span<const std::uint8_t> stored, const platform::Sha256Digest& hash, std::uint32_t size) {
  const std::string name = "chunk " + platform::to_hex(hash);
  if (size == 0 || size > kMaxChunk) return std::unexpected(name + " has an impossible size");
  auto bytes = internal::decompress_capped(stored, size);
  if (!bytes) {
    switch (bytes.error()) {
      case internal::FrameError::kNotZstd:
        return std::unexpected(name + " is not zstd data");
      case internal::FrameError::kTooLarge:
        return std::unexpected(name + " is larger than " + std::to_string(size) + " bytes");
      case internal::FrameError::kDamaged:
        break;
    }
    return std::unexpected(name + " does not decode");
  }
  if (bytes->size() != size)
    return std::unexpected(name + " has " + std::to_string(bytes->size()) + " bytes, not " +
                           std::to_string(size));
  if (platform::sha256(*bytes) != hash) return std::unexpected(name + " does not match its hash");
  return std::move(*bytes);
}

}  // namespace cairnlight::chunks
