// UTF-8, the one way the launcher and the backend write, check and repair it.
//
// The replacement rule, everywhere (ZIP names flagged UTF-8, error bodies, names from outside):
// the Encoding Standard's UTF-8 decoder. Each maximal subpart of an ill-formed sequence (the
// longest prefix of a well-formed sequence, or else one byte) becomes one U+FFFD, and the byte
// that broke a sequence starts afresh. Surrogates, overlong forms and code points above U+10FFFF
// are ill-formed.
#pragma once

#include <string>
#include <string_view>

namespace cairnlight::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of the code point `c` (a scalar value).
void append_utf8(std::string& out, char32_t c);

// Whether `text` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view text);

// `bytes` as UTF-8, ill-formed parts replaced by the rule above.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace cairnlight::platform
