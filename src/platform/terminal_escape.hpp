// Text from outside (a server's error body, a version name, a file name) made safe to print on a
// terminal: nothing in it can move the cursor, retitle or clear the window, or forge a line.
#pragma once

#include <string>
#include <string_view>

namespace cairnlight::platform {

// `text` with every character a terminal would act on written out visibly:
//   - C0 controls and DEL: "\n", "\r", "\t" for those three, "\xHH" for the rest (ESC is "\x1b");
//   - C1 controls (U+0080..U+009F) and the bidirectional embeddings, overrides and isolates
//     (U+202A..U+202E, U+2066..U+2069): "\u{HEX}", e.g. "\u{9b}", "\u{202e}";
//   - each byte that is not part of valid UTF-8 (overlong forms and surrogates included):
//     "\xHH".
// Hex digits are lower case. A backslash stays as it is: the result is for a reader, who can
// tell a server's "\n" from ours no worse than from any other text, and paths and messages that
// hold one read as they are. Everything else, such as "Grüße", is left unchanged.
std::string escape_for_terminal(std::string_view text);

}  // namespace cairnlight::platform
