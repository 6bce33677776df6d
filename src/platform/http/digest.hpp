// Checks a body against the digests its response declares (Content-Digest / Repr-Digest,
// RFC 9530), computed while the body streams through.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace cairnlight::http {

struct DeclaredDigest {
  std::string algorithm;             // "sha-256" or "sha-512"
  std::optional<std::string> value;  // the raw digest bytes; none when they cannot be decoded
};

// The sha-256 and sha-512 members of one Digest field value (a structured dictionary). Other
// algorithms are ignored. A sha-256/sha-512 value that is not a byte sequence of that
// algorithm's length is declared without a value, so that it can never match: a digest the
// server named must not pass unchecked. A field that is otherwise malformed declares nothing
// beyond such undecodable ones.
std::vector<DeclaredDigest> parse_digest_field(std::string_view field);

class BodyDigest {
 public:
  // Every sha-256/sha-512 digest that the head's Content-Digest and Repr-Digest declare.
  explicit BodyDigest(const ResponseHead& head);
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  bool declared() const { return !checks_.empty(); }
  void update(std::span<const char> chunk);
  // Empty when every declared digest matches; otherwise the name of the first that did not.
  std::expected<void, std::string> finish();

 private:
  struct Check;
  std::vector<std::unique_ptr<Check>> checks_;
};

}  // namespace cairnlight::http
