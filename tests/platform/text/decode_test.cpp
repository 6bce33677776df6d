/*
 * Checks decode(), which turns bytes and a charset label into UTF-8 text. The table suites share
 * one parameterised test, so a row is only data: a name, the bytes, the label and the text. The
 * tests after the tables cover empty input, a long input, and pseudo-random bytes, where the text
 * is not known in advance and only its being well-formed is checked. Malformed or unmapped bytes
 * are expected to become U+FFFD, not an error.
 */
#include "platform/text/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using cairnlight::text::decode;

struct DecodeCase {
  std::string_view name;
  std::string_view bytes;
  std::string_view label;
  std::string_view text;  // UTF-8
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name << " as " << c.label;
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheStandardsText) {
  EXPECT_EQ(decode(GetParam().bytes, GetParam().label), GetParam().text);
}

// GoogleTest makes this part of the test's name, so names must be unique within a suite and hold
// only ASCII letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<DecodeCase>& info) {
  return std::string(info.param.name);
}

// One U+FFFD stands for the longest start of a valid sequence, otherwise for a single byte: E2 82
// before A gives one, but ED A0 80 gives three because A0 may not follow ED. Literals are split
// after a hex escape where the next letter is itself a hex digit and would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Decode,
    testing::Values(
        DecodeCase{"Valid", "h\xC3\xA9 \xF0\x9F\x98\x80", "utf-8", "h\u00E9 \U0001F600"},
        DecodeCase{"StrayByte",
                   "a\xFF"
                   "b\x80",
                   "utf-8", "a\uFFFDb\uFFFD"},
        DecodeCase{"Surrogate", "\xED\xA0\x80", "utf-8", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "utf-8", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"AboveMax", "\xF4\x90\x80\x80", "utf-8", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"TruncatedThenAscii",
                   "\xE2\x82"
                   "A",
                   "utf-8", "\uFFFDA"},
        DecodeCase{"TruncatedAtEnd", "ok\xF0\x9F\x98", "utf-8", "ok\uFFFD"},
        DecodeCase{"NulKept", "a\0b"sv, "utf-8", "a\0b"sv}),
    case_name);

// The sv suffix keeps the embedded NULs, at which a plain literal would end. In LeNonAscii the
// units D83D DE00 form a pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. After a lone surrogate
// the next unit is read afresh; a lead followed by an odd byte gives one U+FFFD for both.
INSTANTIATE_TEST_SUITE_P(
    Utf16, Decode,
    testing::Values(
        // A byte-order mark with no charset (the label is then "utf-8").
        DecodeCase{"LeBom", "\xFF\xFEH\0i\0"sv, "utf-8", "Hi"},
        DecodeCase{"BeBom", "\xFE\xFF\0H\0i"sv, "utf-8", "Hi"},
        DecodeCase{"LeNonAscii", "\xFF\xFE\xE9\0=\xD8\0\xDE"sv, "utf-8", "\u00E9\U0001F600"},
        DecodeCase{"LeLabel", "H\0i\0"sv, "utf-16", "Hi"},
        DecodeCase{"BeLabel", "\xD8=\xDE\0"sv, "utf-16be", "\U0001F600"},
        DecodeCase{"LoneLeadThenChar", "\xD8\0\0A"sv, "utf-16be", "\uFFFDA"},
        DecodeCase{"LeadThenPair", "=\xD8=\xD8\0\xDE"sv, "utf-16le", "\uFFFD\U0001F600"},
        DecodeCase{"LoneTrail",
                   "\0\xDC"
                   "A\0"sv,
                   "utf-16le", "\uFFFDA"},
        DecodeCase{"LeadAtEnd", "A\0=\xD8"sv, "utf-16le", "A\uFFFD"},
        DecodeCase{"OddByte", "A\0B"sv, "utf-16le", "A\uFFFD"},
        DecodeCase{"LeadAndOddByte",
                   "=\xD8"
                   "B"sv,
                   "utf-16le", "\uFFFD"}),
    case_name);

// A byte-order mark outranks the label, even one that means replacement, and is removed just once
// and only at the very start. Half a mark is ordinary malformed UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Bom, Decode,
    testing::Values(
        DecodeCase{"Utf8BomOverWindows1252", "\xEF\xBB\xBF\xC3\xA9", "windows-1252", "\u00E9"},
        DecodeCase{"Utf16BomOverShiftJis",
                   "\xFF\xFE"
                   "A\0"sv,
                   "shift_jis", "A"},
        DecodeCase{"Utf8BomOverUtf16", "\xEF\xBB\xBFHi", "utf-16le", "Hi"},
        DecodeCase{"BomOverReplacement", "\xFE\xFF\0A"sv, "iso-2022-kr", "A"},
        DecodeCase{"OnlyTheFirstBomIsDropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", "utf-8", "\uFEFFx"},
        DecodeCase{"BomLaterIsText", "a\xEF\xBB\xBF", "utf-8", "a\uFEFF"},
        DecodeCase{"HalfABom", "\xEF\xBB", "utf-8", "\uFFFD"},
        DecodeCase{"BomOnly", "\xFF\xFE", "windows-1252", ""}),
    case_name);

// What an unassigned byte gives depends on the table: 81 in windows-1252 passes through as U+0081,
// while AA in windows-1253 gives U+FFFD. The labels iso-8859-1 and us-ascii both mean
// windows-1252, hence the euro sign for 80.
INSTANTIATE_TEST_SUITE_P(
    SingleByte, Decode,
    testing::Values(
        DecodeCase{"Iso88591IsWindows1252", "caf\xE9", "iso-8859-1", "caf\u00E9"},
        DecodeCase{"AsciiIsWindows1252", "\x80", "us-ascii", "\u20AC"},
        DecodeCase{"Windows1252Euro",
                   "\x80"
                   "5",
                   "windows-1252",
                   "\u20AC"
                   "5"},
        DecodeCase{"Windows1252UnusedBytes", "\x81\x8D\x8F\x90\x9D", "latin1",
                   "\u0081\u008D\u008F\u0090\u009D"},
        DecodeCase{"Windows1250Unused", "\x81\x83", "windows-1250", "\u0081\u0083"},
        DecodeCase{"Windows1253Undefined", "\xAA\xD2\xFF\xC1", "windows-1253",
                   "\uFFFD\uFFFD\uFFFD\u0391"},
        DecodeCase{"Windows1255HolamHaser", "\xCA\xD9", "windows-1255", "\u05BA\uFFFD"},
        DecodeCase{"Windows874Undefined", "\xDB\xFF\xA1", "windows-874", "\uFFFD\uFFFD\u0E01"},
        DecodeCase{"Windows1257Undefined", "\xA1\xA5\x8D", "windows-1257", "\uFFFD\uFFFD\u00A8"},
        DecodeCase{"Koi8U", "\xAE\xBE\xA4", "koi8-u", "\u045E\u040E\u0454"},
        DecodeCase{"Koi8R", "\xE1\xAE", "koi8-r", "\u0410\u255D"},
        DecodeCase{"Iso885916", "\xA4\xAA\xDE\xE9", "iso-8859-16", "\u20AC\u0218\u021A\u00E9"},
        DecodeCase{"Iso88593Hole", "\xA5\xA1", "iso-8859-3", "\uFFFD\u0126"},
        DecodeCase{"Iso88598Marks", "\xFD\xFE\xE0", "iso-8859-8-i", "\u200E\u200F\u05D0"},
        DecodeCase{"Ibm866KeepsAsciiControls", "\x1A\x1C\x7F\x80", "ibm866", "\x1A\x1C\x7F\u0410"},
        DecodeCase{"MacintoshAppleLogo", "\xF0\xDB", "macintosh", "\uF8FF\u20AC"},
        DecodeCase{"MacCyrillicEuro", "\xFF\xA2", "x-mac-cyrillic", "\u20AC\u0490"},
        DecodeCase{"NulKept", "\0\xE9"sv, "windows-1252", "\0\u00E9"sv}),
    case_name);

// When a pair fails and its second byte is ASCII, that byte is kept as text: 82 41 gives U+FFFD
// and A. In ISO-2022-JP's two-byte state the bytes are not ASCII text, so a failed pair gives
// U+FFFD alone. Four-byte GB18030 codes count linearly: 90 30 81 30 is (0x90 - 0x81) * 12600 =
// 189000, where the range for U+10000 begins.
INSTANTIATE_TEST_SUITE_P(
    MultiByte, Decode,
    testing::Values(
        DecodeCase{"ShiftJis", "\x93\xFA\x96\x7B\x82\xA0", "shift_jis", "\u65E5\u672C\u3042"},
        DecodeCase{"ShiftJisKatakanaAnd80", "\xB1\x80", "sjis", "\uFF71\u0080"},
        DecodeCase{"ShiftJisBadTrailKeepsAscii",
                   "\x82"
                   "A",
                   "shift_jis", "\uFFFDA"},
        DecodeCase{"ShiftJisLeadAtEnd", "a\x82", "shift_jis", "a\uFFFD"},
        DecodeCase{"ShiftJisKeepsAsciiControls", "\x1A\x1C\x7F", "shift_jis", "\x1A\x1C\x7F"},
        DecodeCase{"ShiftJisUserDefinedArea", "\xF0\x40", "shift_jis", "\uE000"},
        DecodeCase{"Gbk", "\xC4\xE3\xBA\xC3", "gbk", "\u4F60\u597D"},
        DecodeCase{"GbkEuroByte", "\x80", "gb2312", "\u20AC"},
        DecodeCase{"Gb18030FourBytes", "\x81\x30\x81\x30\x90\x30\x81\x30", "gb18030",
                   "\u0080\U00010000"},
        DecodeCase{"Gb18030Truncated", "\x81\x30", "gb18030", "\uFFFD"},
        DecodeCase{"Big5", "\xA4\xA4\xA4\xE5", "big5", "\u4E2D\u6587"},
        DecodeCase{"EucJp", "\xA4\xA2\x8E\xB1", "euc-jp", "\u3042\uFF71"},
        DecodeCase{"Iso2022Jp", "\x1B$B$\"\x1B(Bx", "iso-2022-jp", "\u3042x"},
        DecodeCase{"Iso2022JpUnmappedPairIsOneFffd", "\x1B$B\"/\x1B(Bx", "iso-2022-jp", "\uFFFDx"},
        DecodeCase{"EucJpBadTrailKeepsAscii",
                   "\xA4"
                   "A\xA2\xAF"
                   "B",
                   "euc-jp", "\uFFFDA\uFFFDB"},
        DecodeCase{"EucKr", "\xB0\xA1\x81\x41", "euc-kr", "\uAC00\uAC02"},
        DecodeCase{"EucKrUserDefinedRowIsError", "\xC9\xA1x", "euc-kr", "\uFFFDx"}),
    case_name);

// The replacement encoding gives one U+FFFD for the whole input, not one per byte. x-user-defined
// adds 0xF700 to bytes from 80 up, so FF gives F7FF. latin-1 with a hyphen is no known label, so
// E9 is read as UTF-8 and fails.
INSTANTIATE_TEST_SUITE_P(
    Other, Decode,
    testing::Values(DecodeCase{"ReplacementIsOneFffd", "any\xFFthing", "replacement", "\uFFFD"},
                    DecodeCase{"ReplacementLabel", "x", "csiso2022kr", "\uFFFD"},
                    DecodeCase{"UserDefined", "a\x80\xFF", "x-user-defined", "a\uF780\uF7FF"},
                    DecodeCase{"UnknownLabelIsUtf8", "caf\xC3\xA9", "x-nonsense", "caf\u00E9"},
                    DecodeCase{"UnknownLabelMalformed", "caf\xE9", "latin-1", "caf\uFFFD"},
                    DecodeCase{"EmptyLabelIsUtf8", "\xC3\xA9", "", "\u00E9"},
                    DecodeCase{"LabelTrimmedAndFolded", "\xE9", " ISO-8859-1\t", "\u00E9"}),
    case_name);

class EmptyInput : public testing::TestWithParam<std::string_view> {};

TEST_P(EmptyInput, GivesEmptyText) {
  EXPECT_EQ(decode("", GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(AllKinds, EmptyInput,
                         testing::Values("utf-8", "utf-16le", "utf-16be", "windows-1252",
                                         "iso-8859-16", "shift_jis", "gb18030", "iso-2022-jp",
                                         "replacement", "x-user-defined", "bogus"));

TEST(DecodeLong, MultiByteTextLargerThanOneConversionChunk) {
  std::string bytes, expected;
  // Each round adds three bytes in and four out, 9000 and 12000 in all. With a period of three, a
  // cut after 4096 bytes, for example, falls between the two bytes of a pair (4096 = 3 * 1365 +
  // 1).
  for (int i = 0; i < 3000; ++i) {
    bytes +=
        "\x82\xA0"
        "a";
    expected += "\u3042a";
  }
  EXPECT_EQ(decode(bytes, "shift_jis"), expected);
}

// Whatever the bytes, the text is well-formed UTF-8 (the player's message is built from it).
TEST(DecodeAnyBytes, AlwaysGivesWellFormedUtf8) {
  // The UTF-8 decoder changes exactly the malformed parts (the "a" keeps a leading U+FEFF).
  auto well_formed = [](const std::string& s) { return decode("a" + s, "utf-8") == "a" + s; };
  // A fixed seed makes a failing round repeat on each run; the generator relies on unsigned
  // wrap-around.
  std::uint32_t state = 12345;
  auto next_byte = [&] { return static_cast<char>((state = state * 1103515245 + 12345) >> 16); };
  for (std::string_view label : {"utf-8", "utf-16le", "utf-16be", "ibm866", "iso-8859-16", "koi8-u",
                                 "windows-874", "windows-1255", "gbk", "gb18030", "big5", "euc-jp",
                                 "iso-2022-jp", "shift_jis", "euc-kr", "x-user-defined"}) {
    for (int round = 0; round < 200; ++round) {
      std::string bytes;
      // Lengths run from 0 to 16. As 17 and 3 share no factor, each length comes up both with and
      // without the escape prefix below.
      for (int i = round % 17; i > 0; --i) bytes += next_byte();
      if (round % 3 == 0) bytes.insert(0, "\x1B$B");  // reach ISO-2022-JP's two-byte state
      std::string text = decode(bytes, label);
      ASSERT_TRUE(well_formed(text)) << label << " round " << round;
    }
  }
}

}  // namespace
