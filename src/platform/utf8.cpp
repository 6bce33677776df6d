#include "platform/utf8.hpp"

#include <cstdint>

namespace cairnlight::platform {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The Encoding Standard's decoder; `bad()` is called for each ill-formed part and may stop the
// walk by returning false.
template <typename Good, typename Bad>
void walk_utf8(std::string_view bytes, Good good, Bad bad) {
  char32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      if (byte < 0x80) {
        good(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1, cp = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2, cp = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3, cp = byte & 0x7;
      } else if (!bad()) {
        return;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte that broke the sequence starts afresh.
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      if (!bad()) return;
      --i;
      continue;
    }
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (byte & 0x3F);
    if (++seen == needed) {
      good(cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  if (needed != 0) bad();
}

}  // namespace

bool is_utf8(std::string_view text) {
  bool well_formed = true;
  walk_utf8(
      text, [](char32_t) {}, [&] { return well_formed = false; });
  return well_formed;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_utf8(
      bytes, [&](char32_t c) { append_utf8(out, c); },
      [&] {
        append_utf8(out, kReplacementCharacter);
        return true;
      });
  return out;
}

}  // namespace cairnlight::platform
