// Reading RFC 9530 digest fields: which declared digests the download is checked against.
#include <gtest/gtest.h>

#include "platform/http/digest.hpp"

namespace cairnlight::http {
namespace {

TEST(DigestField, SupportedAlgorithmsAreTakenOthersIgnoredUndecodableNeverMatch) {
  // Digests of the right length: 32 bytes 'a' and 'c' for sha-256, 64 bytes 'b' for sha-512.
  const std::string a = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
  const std::string c = "Y2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2M=";
  const std::string b =
      "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYg==";
  const std::string a32(32, 'a'), b64(64, 'b'), c32(32, 'c');
  using Found = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::optional<std::string> undecodable;
  struct Case {
    std::string field;
    Found expected;  // algorithm, raw bytes (none: declared but undecodable)
  };
  const std::vector<Case> cases = {
      {"sha-256=:" + a + ":", {{"sha-256", a32}}},
      {"sha-512=:" + b + ":", {{"sha-512", b64}}},
      {"sha-256=:" + a + ":, sha-512=:" + b + ":", {{"sha-256", a32}, {"sha-512", b64}}},
      {"md5=:YWJj:,sha-256=:" + c + ":;note=1", {{"sha-256", c32}}},
      {"sha-256=:" + a + ":,sha-256=:" + c + ":", {{"sha-256", c32}}},
      {"sha-256=:" + a.substr(0, a.size() - 1) + ":", {{"sha-256", a32}}},  // padding is optional
      // Unknown algorithms are ignored, whatever their value.
      {"unixsum=:YWJj:, crc32c=:AAAAAA==:", {}},
      {"md5=:YW*j:, sha-256=:" + a + ":", {{"sha-256", a32}}},
      {"SHA-256=:YWJj:", {}},
      // A supported algorithm whose value cannot be decoded is declared without bytes.
      {"sha-256=:YWJj:", {{"sha-256", undecodable}}},
      {"sha-512=:" + a + ":", {{"sha-512", undecodable}}},
      {"sha-256=:" + a + "AA:", {{"sha-256", undecodable}}},
      {"sha-256=:YW*j:", {{"sha-256", undecodable}}},
      {"sha-256=:" + a + "=:", {{"sha-256", undecodable}}},
      {"sha-256=:YWJj", {{"sha-256", undecodable}}},
      {"sha-256=\"" + a + "\"", {{"sha-256", undecodable}}},
      {"sha-256", {{"sha-256", undecodable}}},
      {"sha-256=:YW*j:, sha-512=:" + b + ":", {{"sha-256", undecodable}, {"sha-512", b64}}},
      // A field that is otherwise malformed declares only its undecodable digests.
      {"sha-256=:" + a + ":,", {}},
      {"sha-256=:" + a + ": x", {}},
      {"sha-512=:" + b + ":, sha-256=:YW*j: x", {{"sha-256", undecodable}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Found got;
    for (const DeclaredDigest& d : parse_digest_field(c.field))
      got.emplace_back(d.algorithm, d.value);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace cairnlight::http
