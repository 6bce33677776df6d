// Reproducible random bytes for tests: what a build's packed data (already compressed textures and
// sound) looks like to a rolling hash and to a compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cairnlight::testing {

// `Container` of `size` bytes, the same for the same seed whatever the container.
template <typename Container>
Container random_bytes_as(std::size_t size, std::uint64_t seed) {
  Container bytes(size, 0);
  std::uint64_t state = seed;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<typename Container::value_type>(state >> 56);
  }
  return bytes;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  return random_bytes_as<std::vector<std::uint8_t>>(size, seed);
}

// The same bytes as random_bytes, held as the content of a file or an archive entry.
inline std::string random_text(std::size_t size, std::uint64_t seed) {
  return random_bytes_as<std::string>(size, seed);
}

}  // namespace cairnlight::testing
