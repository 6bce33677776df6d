// Reading RFC 9530 digest fields: which declared digests the download is checked against.
#include <gtest/gtest.h>

#include "platform/http/digest.hpp"

namespace cairnlight::http {
namespace {

TEST(DigestField, SupportedAlgorithmsAreTakenOthersIgnoredMalformedDeclaresNothing) {
  struct Case {
    std::string field;
    std::vector<std::pair<std::string, std::string>> expected;  // algorithm, raw bytes
  };
  const std::vector<Case> cases = {
      {"sha-256=:YWJj:", {{"sha-256", "abc"}}},
      {"sha-512=:YWJjZA==:", {{"sha-512", "abcd"}}},
      {"sha-256=:YWJj:, sha-512=:eHl6:", {{"sha-256", "abc"}, {"sha-512", "xyz"}}},
      {"md5=:YWJj:,sha-256=:eHl6:;note=1", {{"sha-256", "xyz"}}},
      {"unixsum=:YWJj:, crc32c=:AAAAAA==:", {}},
      {"sha-256=:YWJj:,sha-256=:eHl6:", {{"sha-256", "xyz"}}},
      {"sha-256=\"YWJj\"", {}},
      {"sha-256=:YW*j:", {}},
      {"sha-256=:YWJj", {}},
      {"SHA-256=:YWJj:", {}},
      {"sha-256=:YWJj:,", {}},
      {"sha-256=:YWJj: x", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<std::pair<std::string, std::string>> got;
    for (const DeclaredDigest& d : parse_digest_field(c.field)) got.emplace_back(d.algorithm, d.value);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace cairnlight::http
