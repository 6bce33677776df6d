// Bearer tokens that carry what they grant: the user, the kind and the expiry, signed with
// HMAC-SHA-256. Nothing is kept per token, so a restart signs nobody out and every instance
// holding the same key accepts the others' tokens.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace cairnlight::devserver {

enum class TokenKind { kAccess, kRefresh };

using TokenKey = std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES>;

class TokenSigner {
 public:
  explicit TokenSigner(const TokenKey& key) : key_(key) {}
  ~TokenSigner() { sodium_memzero(key_.data(), key_.size()); }
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // A new token (printable ASCII, no spaces) for `user`, valid for `ttl` from now. Each call
  // gives a different token, also within the same millisecond.
  std::string issue(std::string_view user, TokenKind kind, std::chrono::milliseconds ttl) const;

  // The user of a token signed with this key, of this kind and not yet expired; nothing for
  // anything else.
  std::optional<std::string> verify(std::string_view token, TokenKind kind) const;

 private:
  std::string mac_text(std::string_view payload) const;
  TokenKey key_;
};

// A fresh random key (for a server whose tokens may die with it).
TokenKey random_token_key();

// The key kept in `path` as 64 hexadecimal digits; a missing file is created (0600) with a
// random key. Several servers starting at once agree on one key.
std::expected<TokenKey, std::string> load_or_create_token_key(const std::string& path);

}  // namespace cairnlight::devserver
