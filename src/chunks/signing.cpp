/*
 * Creates, parses and uses Ed25519 keys through OpenSSL's EVP calls, and turns keys and signatures
 * into base64 text and back. A signing key keeps just its 32-byte seed and the public key derived
 * from it; an OpenSSL key is built from the seed for each signature and freed afterwards. Bad
 * text, unloadable public keys and failed key generation come back to the caller as errors, while
 * calls expected to succeed on keys of the right length abort the process if they do not. Moving
 * or destroying a signing key wipes the seed left behind.
 */
#include "chunks/signing.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace cairnlight::chunks {

namespace {

// The deleters let unique_ptr free the OpenSSL objects on each way out of a function, early error
// returns included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Only memory exhaustion makes these fail on keys of the right length.
void require(bool ok) {
  // Unlike assert, this stays in builds with NDEBUG, so the OpenSSL calls written inside its
  // argument are still made there.
  if (!ok) std::abort();
}

// Ed25519 hashes the seed to get its scalar, so any 32 bytes form a valid key and there is no bad
// seed to report.
Pkey private_key(const std::array<std::uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  require(key != nullptr);
  return key;
}

// `length` goes in as the room available and comes back as the bytes written, so both the call and
// the count are checked. The key is only borrowed.
PublicKey public_key_of(EVP_PKEY* key) {
  PublicKey out{};
  std::size_t length = out.size();
  require(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size());
  return out;
}

// Removes one "\n" or "\r\n", in that order because '\r' comes before '\n'. After two line breaks
// one remains, and the base64 length check then refuses the text.
std::string_view without_line_break(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Each started group of three bytes gives four characters, and EVP_EncodeBlock adds a NUL that its
// return value does not count: 32 bytes need a buffer of 45 and yield 44 characters.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The size of `out` fixes the one text length accepted: 44 characters for a key, 88 for a
// signature.
bool decode_base64(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 4 * ((out.size() + 2) / 3)) return false;
  // EVP_DecodeBlock writes whole groups and counts padding as zero bytes, so 44 characters give 33
  // bytes for a 32-byte key. Decoding straight into `out` would overrun it.
  std::vector<std::uint8_t> decoded(text.size() / 4 * 3);
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0)
    return false;
  // EVP_DecodeBlock skips white space and leaves unused bits unchecked: only the text that
  // encodes these very bytes is the key.
  if (base64(std::span(decoded).first(out.size())) != text) return false;
  // `out` is written only once the text has passed, so a refused text leaves it unchanged.
  std::copy_n(decoded.begin(), out.size(), out.begin());
  // The buffer may hold a secret seed. A plain memset just before the memory is freed could be
  // optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return true;
}

std::expected<SigningKey, std::string> SigningKey::generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &generated) != 1)
    return std::unexpected(std::string("cannot generate an Ed25519 key"));
  // Takes ownership at once, so the error return below frees the key too.
  Pkey key(generated);
  SigningKey out;
  std::size_t length = out.seed_.size();
  // For Ed25519 the raw private key is the seed, the same 32 bytes that secret_text writes and
  // from_text reads.
  if (EVP_PKEY_get_raw_private_key(key.get(), out.seed_.data(), &length) != 1 ||
      length != out.seed_.size())
    return std::unexpected(std::string("cannot generate an Ed25519 key"));
  out.public_key_ = public_key_of(key.get());
  return out;
}

std::expected<SigningKey, std::string> SigningKey::from_text(std::string_view text) {
  text = without_line_break(text);
  SigningKey out;
  if (!text.starts_with(kSecretKeyPrefix) ||
      !decode_base64(text.substr(kSecretKeyPrefix.size()), out.seed_))
    return std::unexpected("not a secret key as keygen writes it (\"" +
                           std::string(kSecretKeyPrefix) + "\" and 44 base64 characters)");
  // The public key is derived from the seed and never read from the text, so the two cannot
  // disagree. The temporary key lives until the end of this statement, long enough for the
  // borrowed pointer.
  out.public_key_ = public_key_of(private_key(out.seed_).get());
  return out;
}

// Moving an array copies it, so the source would still hold the seed if it were not wiped here.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe its own seed.
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SigningKey::~SigningKey() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::string SigningKey::secret_text() const {
  return std::string(kSecretKeyPrefix) + base64(seed_) + "\n";
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Pkey key = private_key(seed_);
  MdCtx context(EVP_MD_CTX_new());
  require(context != nullptr);
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one call.
  require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
  Signature out{};
  std::size_t length = out.size();
  // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes each time.
  require(EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) == 1 &&
          length == out.size());
  return out;
}

std::string public_key_text(const PublicKey& key) {
  return std::string(kPublicKeyPrefix) + base64(key);
}

// No line break is trimmed here, unlike in SigningKey::from_text: a trailing one makes the base64
// part 45 characters long and is refused.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  PublicKey key{};
  if (!text.starts_with(kPublicKeyPrefix) ||
      !decode_base64(text.substr(kPublicKeyPrefix.size()), key))
    return std::unexpected("not a public key as keygen writes it (\"" +
                           std::string(kPublicKeyPrefix) + "\" and 44 base64 characters)");
  // A point OpenSSL cannot load would fail every check later; say so now.
  Pkey loaded(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!loaded) return std::unexpected(std::string("not an Ed25519 public key"));
  return key;
}

// One bad word refuses the whole setting, with that word in the message, so a mistyped key is not
// silently dropped.
std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view setting) {
  std::vector<PublicKey> keys;
  constexpr std::string_view kSpace = " \t\r\n";
  for (std::size_t at = setting.find_first_not_of(kSpace); at != std::string_view::npos;
       at = setting.find_first_not_of(kSpace, at)) {
    // The last word may have no space after it; the npos found then is cut down to the setting's
    // size, from which the next search finds nothing and the loop ends.
    const std::size_t end = std::min(setting.find_first_of(kSpace, at), setting.size());
    const std::string_view word = setting.substr(at, end - at);
    auto key = parse_public_key(word);
    if (!key) return std::unexpected(std::string(word) + ": " + key.error());
    keys.push_back(*key);
    at = end;
  }
  return keys;
}

KeyId key_id(const PublicKey& key) {
  const platform::Sha256Digest digest = platform::sha256(key);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string key_id_hex(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : id) {
    // High half first, so the byte 0xa3 becomes "a3".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

bool signature_valid(const PublicKey& key, std::span<const std::uint8_t> message,
                     const Signature& signature) {
  Pkey loaded(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!loaded) return false;
  MdCtx context(EVP_MD_CTX_new());
  require(context != nullptr);
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, loaded.get()) != 1)
    return false;
  // A mismatch returns 0 and other errors may return a negative number, so only exactly 1 counts
  // as valid.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace cairnlight::chunks
