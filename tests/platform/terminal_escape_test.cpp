// What may reach the terminal from a server or a file: nothing a terminal acts on, everything
// else as it was.
#include "platform/terminal_escape.hpp"

#include <gtest/gtest.h>

namespace cairnlight {
namespace {

using namespace std::string_view_literals;

TEST(EscapeForTerminal, ControlsAndInvalidBytesBecomeVisibleTextTheRestStays) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Grüße.txt 1.2.0-rc1 €5 😀", "Grüße.txt 1.2.0-rc1 €5 😀"},
      {"", ""},
      {"C:\\games\\x1b", "C:\\games\\x1b"},  // a backslash stays as it is
      // Retitling the window, then a forged line.
      {"\x1b]0;pwned\x07\nforged line", "\\x1b]0;pwned\\x07\\nforged line"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"nul \0 del \x7f"sv, "nul \\x00 del \\x7f"},
      {"\x1b[2J\x1b"
       "c",
       "\\x1b[2J\\x1bc"},
      // C1 controls as characters (CSI, NEL), and the same bytes raw (invalid UTF-8).
      {"\xc2\x9b"
       "2J \xc2\x85",
       "\\u{9b}2J \\u{85}"},
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space, the first character after C1
      // Bidirectional overrides and isolates; their neighbours stay.
      {"\xe2\x80\xae"
       "txt.exe \xe2\x81\xa6x\xe2\x81\xa9",
       "\\u{202e}txt.exe \\u{2066}x\\u{2069}"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Invalid UTF-8: each byte on its own, what follows read afresh.
      {"\xff"
       "a",
       "\\xffa"},
      {"\xe2\x80", "\\xe2\\x80"},  // cut short at the end
      {"\xe2\x80"
       "a",
       "\\xe2\\x80a"},                                          // cut short by an ASCII byte
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                      // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},             // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                 // U+10FFFF itself
  };
  for (const Case& c : cases) EXPECT_EQ(platform::escape_for_terminal(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cairnlight
