// Text decoding by the WHATWG Encoding Standard, for bodies whose bytes are shown to the player.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cairnlight::text {

// The charset label that a Content-Type header value names: the value must consist only of
// visible ASCII, spaces and tabs and parse as a media type with a `charset` parameter;
// otherwise (or when there is no header) the label is "utf-8".
std::string charset_label(std::optional<std::string_view> content_type);

// The Encoding Standard's "decode": a byte-order mark overrides the label (and is dropped); a
// label the standard does not list means UTF-8; malformed input becomes U+FFFD. Returns UTF-8.
std::string decode(std::string_view bytes, std::string_view label);

// The standard's name of the encoding a label resolves to ("windows-1252" for "latin1"), or
// nothing when the label table does not list it.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace cairnlight::text
