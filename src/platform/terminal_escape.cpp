/*
 * Walks the text one UTF-8 character at a time and copies it, replacing what a terminal might act
 * on with a visible escape. Decoding comes first so that controls are recognised by code point,
 * and bytes that do not decode are escaped singly.
 */
#include "platform/terminal_escape.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace cairnlight::platform {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The character that starts `text`, or nothing when its first byte does not begin a valid,
// shortest-form UTF-8 sequence of a scalar value.
std::optional<Decoded> decode_first(std::string_view text) {
  // Made unsigned because a plain char may be negative, which would break the comparisons below.
  // `text` must not be empty, as byte 0 is read at once.
  const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code_point;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted by six and joined with 0x29
    // gives 0xE9.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // Too small a value means an overlong form: C0 AF decodes to 0x2F, below the 0x80 that two bytes
  // must reach.
  if (code_point < smallest || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF))
    return std::nullopt;
  return Decoded{code_point, length};
}

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_byte_escape(std::string& out, std::uint8_t byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(byte));
  out += hex;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto decoded = decode_first(text);
    if (!decoded) {
      append_byte_escape(out, std::uint8_t(text[0]));
      // Drops just the one bad byte, so a good character after it survives: E2 followed by "A"
      // comes out as "\xe2A".
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_byte_escape(out, std::uint8_t(c));
    } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c));
      out += escape;
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace cairnlight::platform
