/*
 * Checks the two steps that turn a Content-Type header into an encoding: charset_label picks the
 * label out of the header, and encoding_for_label looks that label up. The first suite runs both
 * in a row on whole headers, handing the label found to the lookup; the second tries the lookup
 * alone on more labels. The rows are test parameters, and a PrintTo overload for each row type
 * gives the text shown for a row.
 */
#include "platform/text/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using cairnlight::text::charset_label;
using cairnlight::text::encoding_for_label;

// A content_type of nullopt means no header at all, as opposed to an empty one; an encoding of
// nullopt means the table does not know the label.
struct LabelCase {
  std::optional<std::string_view> content_type;
  std::string_view label;                    // what the header names
  std::optional<std::string_view> encoding;  // what the label table makes of it
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LabelCase.
void PrintTo(const LabelCase& c, std::ostream* os) {
  *os << (c.content_type ? "\"" + std::string(*c.content_type) + "\"" : "no header");
}

class ContentTypeLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(ContentTypeLabel, NamesTheCharsetAndItsEncoding) {
  const LabelCase& c = GetParam();
  std::string label = charset_label(c.content_type);
  // The label keeps the header's spelling: Shift_JIS is not folded here, and the space before
  // euc-kr is still there.
  EXPECT_EQ(label, c.label);
  EXPECT_EQ(encoding_for_label(label), c.encoding);
}

// A backslash in a quoted value is dropped (lat\in1 gives latin1), text after the closing quote is
// skipped, and an unclosed value runs to the end of the header. A quoted empty charset does win
// over a later one. A trailing carriage return, or a non-ASCII byte in a later parameter, voids
// the whole header, so the result is utf-8 and not iso-8859-2.
INSTANTIATE_TEST_SUITE_P(
    Headers, ContentTypeLabel,
    testing::Values(
        LabelCase{std::nullopt, "utf-8", "UTF-8"},
        LabelCase{"text/plain; charset=iso-8859-1", "iso-8859-1", "windows-1252"},
        LabelCase{"text/html;charset=Shift_JIS", "Shift_JIS", "Shift_JIS"},
        LabelCase{"TEXT/Plain; CharSet=\"utf-16\"", "utf-16", "UTF-16LE"},
        LabelCase{"text/plain; charset=\"lat\\in1\"", "latin1", "windows-1252"},
        LabelCase{"text/plain; charset=\"windows-1251\" junk; x=y", "windows-1251", "windows-1251"},
        LabelCase{"text/plain; charset=\"unterminated", "unterminated", std::nullopt},
        // The first well-formed charset wins; empty and misnamed ones do not count.
        LabelCase{"text/plain; charset=koi8-r; charset=utf-8", "koi8-r", "KOI8-R"},
        LabelCase{"text/plain; charset=; charset=koi8-u", "koi8-u", "KOI8-U"},
        LabelCase{"text/plain; charset=\"\"; charset=koi8-u", "", std::nullopt},
        LabelCase{"text/plain; ch@rset=gbk; charset=iso-8859-6", "iso-8859-6", "ISO-8859-6"},
        LabelCase{"text/plain; format=flowed; charset=gbk", "gbk", "GBK"},
        // White space around the parts; the value's own leading space is trimmed by the table.
        LabelCase{"\ttext/plain ;\tcharset=iso-8859-5 ", "iso-8859-5", "ISO-8859-5"},
        LabelCase{"text/plain; charset= euc-kr", " euc-kr", "EUC-KR"},
        LabelCase{"text/plain; charset=x-unknown", "x-unknown", std::nullopt},
        // Anything that is not a media type with a charset means UTF-8.
        LabelCase{"text/plain", "utf-8", "UTF-8"},
        LabelCase{"text/plain;charset", "utf-8", "UTF-8"}, LabelCase{"", "utf-8", "UTF-8"},
        LabelCase{"charset=iso-8859-2", "utf-8", "UTF-8"},
        LabelCase{"/plain; charset=iso-8859-2", "utf-8", "UTF-8"},
        LabelCase{"text/; charset=iso-8859-2", "utf-8", "UTF-8"},
        LabelCase{"te xt/plain; charset=iso-8859-2", "utf-8", "UTF-8"},
        LabelCase{"text/plain; charset=iso-8859-2\r", "utf-8", "UTF-8"},
        LabelCase{"text/plain; charset=iso-8859-2; name=caf\xC3\xA9", "utf-8", "UTF-8"}));

struct TableCase {
  std::string_view label;
  std::optional<std::string_view> encoding;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << "\"" << c.label << "\"";
}

class LabelTable : public testing::TestWithParam<TableCase> {};

TEST_P(LabelTable, ResolvesByTheStandardsTable) {
  EXPECT_EQ(encoding_for_label(GetParam().label), GetParam().encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, LabelTable,
    testing::Values(TableCase{"  LATIN1\n", "windows-1252"}, TableCase{"ascii", "windows-1252"},
                    TableCase{"US-ASCII", "windows-1252"},
                    TableCase{"iso_8859-1:1987", "windows-1252"},
                    TableCase{"unicode11utf8", "UTF-8"}, TableCase{"\f utf8\t", "UTF-8"},
                    TableCase{"ucs-2", "UTF-16LE"}, TableCase{"unicodefffe", "UTF-16BE"},
                    TableCase{"x-mac-ukrainian", "x-mac-cyrillic"}, TableCase{"gb2312", "GBK"},
                    TableCase{"GB18030", "gb18030"}, TableCase{"big5-hkscs", "Big5"},
                    TableCase{"ks_c_5601-1987", "EUC-KR"}, TableCase{"ms932", "Shift_JIS"},
                    TableCase{"hz-gb-2312", "replacement"}, TableCase{"iso-2022-kr", "replacement"},
                    TableCase{"logical", "ISO-8859-8-I"}, TableCase{"visual", "ISO-8859-8"},
                    TableCase{"tis-620", "windows-874"}, TableCase{"iso-8859-9", "windows-1254"},
                    TableCase{"koi8-ru", "KOI8-U"}, TableCase{"x-user-defined", "x-user-defined"},
                    TableCase{"latin 1", std::nullopt}, TableCase{"utf-7", std::nullopt},
                    TableCase{"utf-32", std::nullopt}, TableCase{"iso-8859-1 ", "windows-1252"},
                    TableCase{"", std::nullopt}, TableCase{"\xC4\xB0so-8859-1", std::nullopt}));

}  // namespace
