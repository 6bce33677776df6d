#include "chunks/digest_hash.hpp"

#include <cstring>
#include <random>

namespace cairnlight::chunks {

namespace {

// MurmurHash3's finaliser: a bijection of 64-bit words in which every input bit moves every
// output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdu;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53u;
  x ^= x >> 33;
  return x;
}

std::uint64_t random_key() {
  std::random_device device;
  return (std::uint64_t(device()) << 32) ^ device();
}

}  // namespace

std::size_t DigestHash::operator()(const platform::Sha256Digest& digest) const noexcept {
  static const std::uint64_t key = random_key();
  std::uint64_t state = key;
  for (std::size_t at = 0; at < digest.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, digest.data() + at, sizeof word);
    state = mix(state ^ word);
  }
  return std::size_t(state);
}

}  // namespace cairnlight::chunks
