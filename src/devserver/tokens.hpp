// Bearer tokens that carry what they grant: the user, the kind, the expiry, the account's
// credential generation and the sign-in's refresh family (a refresh token also its serial in
// the family), signed with HMAC-SHA-256. Every instance holding the same key accepts the others'
// tokens; the store says whether the generation and the family still hold.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace cairnlight::devserver {

enum class TokenKind { kAccess, kRefresh };

using TokenKey = std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES>;

struct TokenClaims {
  std::string user;
  std::int64_t generation = 0;
  std::string family;
  std::int64_t serial = 0;  // refresh tokens only
};

// A new refresh family's name: random, printable.
std::string new_family_id();

class TokenSigner {
 public:
  explicit TokenSigner(const TokenKey& key) : key_(key) {}
  ~TokenSigner() { sodium_memzero(key_.data(), key_.size()); }
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // A new token (printable ASCII, no spaces), valid for `ttl` from now. Each call gives a
  // different token, also within the same millisecond.
  std::string issue(const TokenClaims& claims, TokenKind kind, std::chrono::milliseconds ttl) const;

  // The claims of a token signed with this key, of this kind and not yet expired; nothing for
  // anything else.
  std::optional<TokenClaims> verify(std::string_view token, TokenKind kind) const;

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
