// zstd decoding with a cap on what it may produce, shared by the index and the chunk reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace cairnlight::chunks::internal {

enum class FrameError { kNotZstd, kDamaged, kTooLarge };

// The bytes of the zstd frames in `stored`, which must end exactly at its end; more than `cap`
// bytes of output is kTooLarge, found without producing them.
std::expected<std::vector<std::uint8_t>, FrameError> decompress_capped(
    std::span<const std::uint8_t> stored, std::size_t cap);

}  // namespace cairnlight::chunks::internal
