// Reproducible bytes for the chunk tests: what a build's packed data looks like to a rolling hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cairnlight::chunks::test {

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = seed;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

}  // namespace cairnlight::chunks::test
