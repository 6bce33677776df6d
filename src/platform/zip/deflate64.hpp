#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace cairnlight::zip {

// Decodes one complete Deflate64 stream (ZIP method 9). `out` has exactly the entry's declared
// uncompressed size. Returns the number of bytes written, or an error text
// ("invalid Deflate64 data: <detail>") when the data is corrupt, truncated, or would produce more
// than out.size() bytes.
std::expected<std::size_t, std::string> inflate64(std::span<const std::uint8_t> in,
                                                  std::span<std::uint8_t> out);

}  // namespace cairnlight::zip
