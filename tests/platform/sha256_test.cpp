/*
 * Checks SHA-256 against known digests, whole and byte by byte, and the hex conversion in both
 * directions.
 */
#include "platform/sha256.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace cairnlight::platform {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownDigestsInOnePieceAndInMany) {
  EXPECT_EQ(to_hex(sha256(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // At 56 bytes, the text plus the 0x80 byte and the 8-byte length comes to 65, so the padding
  // runs into a second 64-byte block.
  const std::string_view text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(to_hex(sha256(bytes_of(text))), expected);
  Sha256 hasher;
  // The span points at c, which lives for one pass, so update() must be done with the byte when it
  // returns.
  for (char c : text) hasher.update(bytes_of(std::string_view(&c, 1)));
  EXPECT_EQ(to_hex(hasher.finish()), expected);
  // finish() starts afresh.
  hasher.update(bytes_of(text));
  EXPECT_EQ(to_hex(hasher.finish()), expected);
}

TEST(Sha256, HexBackOnlyFromSixtyFourLowerCaseDigits) {
  const std::string hex = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  ASSERT_TRUE(sha256_from_hex(hex));
  EXPECT_EQ(to_hex(*sha256_from_hex(hex)), hex);
  for (std::string bad : {hex.substr(1), hex + "0", std::string(64, 'A'), std::string(64, 'g'),
                          std::string(63, '0') + ' '}) {
    EXPECT_FALSE(sha256_from_hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace cairnlight::platform
