// Where the index and the chunks lie, as plain files any static host serves as they are:
//
//   DIR/VERSION/linux.zip         the archive
//   DIR/VERSION/linux.zip.index   its index (see index.hpp)
//   DIR/chunks/ABCD/HASH.zst      a chunk: HASH is the SHA-256 of its bytes in lower-case hex,
//                                 ABCD its first four digits; the file is one zstd frame
//
// Every version of the builds directory shares DIR/chunks, so a chunk is stored once.
//
// The launcher finds the index from the archive's final URL (after redirects): the query and
// fragment dropped, ".index" appended. A chunk's URL is "../chunks/ABCD/HASH.zst" resolved
// against the index's URL.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"

namespace cairnlight::chunks {

inline constexpr std::string_view kIndexSuffix = ".index";
inline constexpr std::string_view kStoreDirName = "chunks";

// "chunks/ABCD/HASH.zst", relative to the builds directory.
std::string chunk_path(const platform::Sha256Digest& hash);

// The index's URL for the archive's final URL.
std::string index_url(std::string_view archive_url);
// A chunk's URL for the index's URL.
std::string chunk_url(std::string_view index_url, const platform::Sha256Digest& hash);

// A chunk as stored: one zstd frame of its bytes.
std::vector<std::uint8_t> compress_chunk(std::span<const std::uint8_t> bytes);
// The most bytes the stored form of a chunk of `size` bytes takes.
std::size_t compressed_bound(std::size_t size);
// compress_chunk into `out`, which has room for compressed_bound(bytes.size()) bytes: the frame's
// length. For a caller that stores many chunks through one buffer.
std::size_t compress_chunk_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out);
// The chunk's bytes from a stored file, checked: the frame must decode to exactly `size` bytes
// whose SHA-256 is `hash`. A failure names what is wrong.
std::expected<std::vector<std::uint8_t>, std::string> decompress_chunk(
    std::span<const std::uint8_t> stored, const platform::Sha256Digest& hash, std::uint32_t size);

}  // namespace cairnlight::chunks
