// Ed25519 keys and signatures for build statements, over OpenSSL 3's EVP interface: the library
// the launcher already loads for TLS and SHA-256, so checking a signature adds no dependency.
//
// Keys are the plain 32-byte forms of RFC 8032 (the public key, and the secret seed), which
// libsodium, OpenSSL, minisign and signify all load, in base64:
//   public key:  "ed25519:" + base64(32 bytes)           one line, no space (FILE.pub)
//   secret key:  "ed25519-secret:" + base64(32 bytes)    one line, mode 0600 (FILE)
// A key's id is the first 8 bytes of the SHA-256 of its public key, as 16 lower-case hex digits;
// it names the key a signature was made with, so a launcher picks the pinned key without trying
// each.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cairnlight::chunks {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using KeyId = std::array<std::uint8_t, 8>;

inline constexpr std::string_view kPublicKeyPrefix = "ed25519:";
inline constexpr std::string_view kSecretKeyPrefix = "ed25519-secret:";

// A secret key; its bytes are wiped when it goes.
class SigningKey {
 public:
  // A new key from the system's random source.
  static std::expected<SigningKey, std::string> generate();
  // The key from the text a secret key file holds (a final line break allowed).
  static std::expected<SigningKey, std::string> from_text(std::string_view text);

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const PublicKey& public_key() const { return public_key_; }
  // The secret key file's content, with its line break.
  std::string secret_text() const;
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_key_{};
};

// The public key file's content (without a line break) and back; a public key's text is checked
// to be exactly what public_key_text writes.
std::string public_key_text(const PublicKey& key);
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Public keys as a pinning setting lists them: separated by spaces (tabs and line breaks
// allowed too). An empty setting is no key.
std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view setting);

KeyId key_id(const PublicKey& key);
std::string key_id_hex(const KeyId& id);

// True when `signature` is `key`'s over exactly `message`.
bool signature_valid(const PublicKey& key, std::span<const std::uint8_t> message,
                     const Signature& signature);

// Standard base64 with padding; decoding accepts only the canonical form of exactly out.size()
// bytes.
std::string base64(std::span<const std::uint8_t> bytes);
bool decode_base64(std::string_view text, std::span<std::uint8_t> out);

}  // namespace cairnlight::chunks
