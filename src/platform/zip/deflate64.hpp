#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace cairnlight::zip {

#ifdef __cpp_lib_expected
// Decodes one complete Deflate64 stream (ZIP method 9). `out` has exactly the entry's declared
// uncompressed size. Returns the number of bytes written, or an error text
// ("invalid Deflate64 data: <detail>") when the data is corrupt, truncated, or would produce more
// than out.size() bytes.
std::expected<std::size_t, std::string> inflate64(std::span<const std::uint8_t> in,
                                                  std::span<std::uint8_t> out);
#endif

// The same decoder without std::expected, which clang 14 cannot use with libstdc++ 12 (the
// libFuzzer build): `error` is null on success, else the detail.
struct Inflate64Outcome {
  std::size_t written;
  const char* error;
};
Inflate64Outcome inflate64_outcome(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace cairnlight::zip
