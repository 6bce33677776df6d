#include "platform/http/digest.hpp"

#include <openssl/evp.h>

namespace cairnlight::http {

namespace {

bool is_lcalpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_key_char(char c) {
  return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.' || c == '*';
}

std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Padding is optional, but when present it must complete the last group.
  const std::size_t data = text.size() - padding;
  if (data % 4 == 1 || padding > 2 || (padding && (data + padding) % 4 != 0)) return std::nullopt;
  return out;
}

// A small reader for the parts of RFC 8941 that a digest dictionary uses.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  void skip_ows() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void skip_sp() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string> key() {
    if (pos_ >= text_.size() || !(is_lcalpha(text_[pos_]) || text_[pos_] == '*'))
      return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_key_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  // A byte sequence (":base64:"), when one starts here. Its bytes are none when the base64
  // does not decode; the outer none means no byte sequence could be read at all.
  std::optional<std::optional<std::string>> byte_sequence() {
    if (!consume(':')) return std::nullopt;
    const auto end = text_.find(':', pos_);
    if (end == std::string_view::npos) {
      pos_ = text_.size();  // nothing after an unterminated sequence can be read
      return std::nullopt;
    }
    auto bytes = decode_base64(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return bytes;
  }
  // Skips a bare item of any type; false when none can be read.
  bool bare_item() {
    if (pos_ < text_.size() && text_[pos_] == ':') return byte_sequence().has_value();
    if (consume('"')) {
      while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
      return consume('"');
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ';' && text_[pos_] != ' ' &&
           text_[pos_] != '\t' && text_[pos_] != '(' && text_[pos_] != ')')
      ++pos_;
    return pos_ != start;
  }
  bool parameters() {
    while (consume(';')) {
      skip_sp();
      if (!key()) return false;
      if (consume('=') && !bare_item()) return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

const EVP_MD* digest_for(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::vector<DeclaredDigest> parse_digest_field(std::string_view field) {
  std::vector<DeclaredDigest> found;
  // A flaw in the field's structure voids what it declared, except the digests that could not be
  // decoded: those must still fail the check.
  auto malformed = [&found] {
    std::erase_if(found, [](const DeclaredDigest& d) { return d.value.has_value(); });
    return std::move(found);
  };
  FieldReader reader(field);
  reader.skip_sp();
  while (!reader.at_end()) {
    auto key = reader.key();
    if (!key) return malformed();
    const EVP_MD* algorithm = digest_for(*key);
    // A repeated key replaces the earlier one.
    std::erase_if(found, [&](const DeclaredDigest& d) { return d.algorithm == *key; });
    if (algorithm) {
      // Named, so declared: whatever stands in place of its bytes makes it one that cannot match.
      DeclaredDigest declared{*key, std::nullopt};
      std::optional<std::optional<std::string>> bytes;
      const bool has_value = reader.consume('=');
      if (has_value) bytes = reader.byte_sequence();
      if (bytes && *bytes && (*bytes)->size() == static_cast<std::size_t>(EVP_MD_size(algorithm)))
        declared.value = std::move(**bytes);
      found.push_back(std::move(declared));
      if (has_value && !bytes && (reader.consume('(') || !reader.bare_item())) return malformed();
    } else if (reader.consume('=') && (reader.consume('(') || !reader.bare_item())) {
      return malformed();  // inner lists do not carry digests
    }
    if (!reader.parameters()) return malformed();
    reader.skip_ows();
    if (reader.at_end()) break;
    if (!reader.consume(',')) return malformed();
    reader.skip_ows();
    if (reader.at_end()) return malformed();  // trailing comma
  }
  return found;
}

struct BodyDigest::Check {
  DeclaredDigest declared;
  EVP_MD_CTX* context = nullptr;
  ~Check() { EVP_MD_CTX_free(context); }
};

BodyDigest::BodyDigest(const ResponseHead& head) {
  for (const Header& header : head.headers) {
    if (header.name != "content-digest" && header.name != "repr-digest") continue;
    for (DeclaredDigest& declared : parse_digest_field(header.value)) {
      auto check = std::make_unique<Check>();
      check->declared = std::move(declared);
      check->context = EVP_MD_CTX_new();
      if (!check->context ||
          EVP_DigestInit_ex(check->context, digest_for(check->declared.algorithm), nullptr) != 1)
        continue;
      checks_.push_back(std::move(check));
    }
  }
}

BodyDigest::~BodyDigest() = default;

void BodyDigest::update(std::span<const char> chunk) {
  for (auto& check : checks_) EVP_DigestUpdate(check->context, chunk.data(), chunk.size());
}

std::expected<void, std::string> BodyDigest::finish() {
  for (auto& check : checks_) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(check->context, value, &length);
    if (!check->declared.value ||
        std::string_view(reinterpret_cast<const char*>(value), length) != *check->declared.value)
      return std::unexpected(check->declared.algorithm);
  }
  return {};
}

}  // namespace cairnlight::http
