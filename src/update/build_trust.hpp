// What the launcher accepts before a byte of a new build goes into the install, when it pins
// keys (CAIRNLIGHT_TRUSTED_KEYS): the build's signed statement (chunks/statement.hpp), fetched
// beside the download's final URL and checked over its raw bytes, then the bytes that arrive
// held against its digests. With no key pinned nothing here is asked and no request is made.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/signing.hpp"
#include "chunks/statement.hpp"
#include "platform/http/client.hpp"
#include "platform/sha256.hpp"
#include "trusted_keys.hpp"

namespace cairnlight::build_trust {

struct PinnedKeys {
  std::vector<chunks::PublicKey> keys;
  bool any() const { return !keys.empty(); }
};

// The keys of the setting (the compiled-in one unless a test gives another). A setting that does
// not hold keys keygen wrote fails, and with it every update: it never means "no key".
std::expected<PinnedKeys, std::string> pinned_keys(
    std::string_view setting = compiled_trusted_keys());

// The accepted statement of the installed build, as the install's state keeps it.
struct InstalledStatement {
  std::string version;
  std::uint64_t sequence = 0;
  chunks::KeyId key{};
};

// GETs the statement and the signature beside `download` (its URL the archive's final one; its
// token is sent only when `download` carries one, as for the index) and accepts them for
// `version` over `installed`. Neither body is read beyond its cap. A failure is a message that
// starts with "build refused: ".
std::expected<chunks::AcceptedStatement, std::string> fetch_statement(
    http::Session& session, const http::Request& download, const PinnedKeys& keys,
    std::string_view version, const std::optional<InstalledStatement>& installed);

// Hashes the body of a successful response as it streams through to `inner`, which sees
// everything unchanged.
class HashingHandler : public http::ResponseHandler {
 public:
  explicit HashingHandler(http::ResponseHandler& inner) : inner_(inner) {}
  std::expected<void, std::string> on_head(const http::ResponseHead& head) override;
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override;

  std::uint64_t size() const { return size_; }
  // The digest of what went through; call once.
  platform::Sha256Digest finish() { return hasher_.finish(); }

 private:
  http::ResponseHandler& inner_;
  bool success_ = false;
  std::uint64_t size_ = 0;
  platform::Sha256 hasher_;
};

// SHA-256 and size of a file as it lies, for a whole archive that arrived by another way.
std::expected<chunks::SignedDigest, std::string> digest_of_file(const std::string& path);

// "signed by key KEYID, sequence N" for `status`.
std::string describe(const InstalledStatement& statement);

}  // namespace cairnlight::build_trust
