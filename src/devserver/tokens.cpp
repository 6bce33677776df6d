/*
 * Signs and checks the tokens that carry an account's claims, and keeps the signing key in a file.
 * issue() encodes a JSON payload and appends its MAC; verify() goes the other way and checks the
 * MAC before it decodes or parses anything. A verified token is genuine and unexpired, but
 * revocation is known only to the store, which needs the generation and family returned here.
 * Tokens outlive a restart only if the same key is loaded again.
 */
#include "tokens.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/regular_file.hpp"

namespace cairnlight::devserver {
namespace {

using Json = nlohmann::ordered_json;

// This alphabet has no '.', so the dot between payload and MAC cannot be mistaken for data.
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// Far above any real token; a longer one is refused before it is decoded.
constexpr std::size_t kMaxToken = 4096;

std::string base64url(const unsigned char* bytes, std::size_t n) {
  // The macro's length includes the NUL: 12 bytes need 17 characters here and leave 16.
  std::string out(sodium_base64_ENCODED_LEN(n, kBase64), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, kBase64);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 1, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // end must be compared to reject trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, kBase64) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

const char* kind_name(TokenKind kind) {
  return kind == TokenKind::kAccess ? "access" : "refresh";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A token is BASE64URL(payload) "." BASE64URL(HMAC-SHA-256(key, BASE64URL(payload))), with the
// payload a JSON object: user, kind, expiry in milliseconds since the epoch, a random nonce, the
// credential generation, the refresh family and (refresh tokens) the serial.
std::string TokenSigner::issue(const TokenClaims& claims, TokenKind kind,
                               std::chrono::milliseconds ttl) const {
  // The nonce makes two tokens differ even when they carry the same claims and expire in the same
  // millisecond.
  unsigned char nonce[12];
  randombytes_buf(nonce, sizeof nonce);
  Json payload{{"u", claims.user},
               {"k", kind_name(kind)},
               {"e", now_ms() + ttl.count()},
               {"n", base64url(nonce, sizeof nonce)},
               {"g", claims.generation},
               {"f", claims.family}};
  if (kind == TokenKind::kRefresh) payload["s"] = claims.serial;
  std::string text = payload.dump();
  std::string encoded = base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return encoded + "." + mac_text(encoded);
}

// 16 random bytes give 22 characters. Families are created without asking the database for a free
// id, and the table's primary key would reject a duplicate.
std::string new_family_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return base64url(bytes, sizeof bytes);
}

// Covers the encoded text and not the JSON, so verify() can check it on the characters as
// received.
std::string TokenSigner::mac_text(std::string_view payload) const {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), key_.data());
  return base64url(mac, sizeof mac);
}

std::optional<TokenClaims> TokenSigner::verify(std::string_view token, TokenKind kind) const {
  if (token.size() > kMaxToken) return std::nullopt;
  // Splits at the first dot; a second one lands in the MAC part and fails the comparison.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot), given = token.substr(dot + 1);
  // The MAC is compared in its one encoding, so no other spelling of the same bytes passes.
  std::string expected = mac_text(payload);
  // The lengths must match first, because sodium_memcmp reads expected.size() bytes from both
  // sides. It takes the same time wherever they differ, so timing does not show how much of a
  // guess was right.
  if (given.size() != expected.size() ||
      sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto text = from_base64url(payload);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto user = doc.find("u"), k = doc.find("k"), expiry = doc.find("e");
  auto generation = doc.find("g"), family = doc.find("f"), serial = doc.find("s");
  // The types are checked before get() is called below, which would throw on a mismatch. Comparing
  // the kind keeps a refresh token from passing as an access token, and the reverse.
  if (user == doc.end() || !user->is_string() || k == doc.end() || *k != kind_name(kind) ||
      expiry == doc.end() || !expiry->is_number_integer() || generation == doc.end() ||
      !generation->is_number_integer() || family == doc.end() || !family->is_string()) {
    return std::nullopt;
  }
  const bool refresh = kind == TokenKind::kRefresh;
  if (refresh && (serial == doc.end() || !serial->is_number_integer())) return std::nullopt;
  // A token is already refused in the millisecond of its expiry.
  if (expiry->get<std::int64_t>() <= now_ms()) return std::nullopt;
  return TokenClaims{user->get<std::string>(), generation->get<std::int64_t>(),
                     family->get<std::string>(), refresh ? serial->get<std::int64_t>() : 0};
}

TokenKey random_token_key() {
  TokenKey key;
  crypto_auth_hmacsha256_keygen(key.data());
  return key;
}

// The first round may find no file and try to create it; if another process wins, the second round
// reads that one's key, so both sign alike. Losing twice ends in the error at the bottom.
std::expected<TokenKey, std::string> load_or_create_token_key(const std::string& path) {
  auto damaged = [&] {
    return std::unexpected("token key file " + path +
                           " is damaged (it holds 64 hexadecimal digits)");
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = platform::read_regular_file(path, 4096);
    // Only a file that does not exist leads to a new key. Creating one after some other read error
    // could leave servers signing with different keys.
    if (!text && text.error().error_number == ENOENT) {
      TokenKey key = random_token_key();
      std::string hex(key.size() * 2 + 1, '\0');
      sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
      // sodium_bin2hex ends the 64 digits with a NUL, whose place the newline takes.
      hex.back() = '\n';
      auto created = platform::write_file_once(path, hex, 0600);
      // Wiped before the result is looked at, so the digits are cleared on all the paths that
      // follow.
      sodium_memzero(hex.data(), hex.size());
      if (!created)
        return std::unexpected("cannot create token key file " + path + ": " + created.error());
      if (*created) return key;
      continue;  // another server created it first: use that one
    }
    if (!text && text.error().error_number == 0) {
      return std::unexpected("token key file " + path + " is " + text.error().text);
    }
    if (!text)
      return std::unexpected("cannot read token key file " + path + ": " + text.error().text);
    std::string_view hex = *text;
    if (hex.ends_with('\n')) hex.remove_suffix(1);
    TokenKey key;
    std::size_t length = 0;
    const char* end = nullptr;
    // The size is compared first, so short or overlong text never reaches the decoder; 32 bytes
    // need exactly 64 digits.
    bool ok = hex.size() == key.size() * 2 &&
              sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length,
                             &end) == 0 &&
              length == key.size() && end == hex.data() + hex.size();
    // `hex` and `end` point into this text, so it can be wiped only after the checks above.
    sodium_memzero(text->data(), text->size());
    if (!ok) return damaged();
    return key;
  }
  return std::unexpected("cannot create token key file " + path);
}

}  // namespace cairnlight::devserver
