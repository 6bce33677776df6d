// The Encoding Standard's label table and "decode". UTF-8, UTF-16, replacement and
// x-user-defined are decoded here exactly as the standard words them; the legacy encodings use
// ICU's tables, corrected where ICU and the standard's indexes disagree.
#include "platform/text/encoding.hpp"

#include "platform/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/ascii.hpp"

namespace cairnlight::text {
namespace {

enum class Kind { utf8, utf16le, utf16be, single_byte, multi_byte, replacement, user_defined };

// A byte whose meaning in the standard's index differs from ICU's table; 0 means no mapping.
struct Patch {
  std::uint8_t byte;
  char32_t code_point;
};

// Where ICU's converter for a multi-byte encoding parts from the standard's decoder.
struct Quirks {
  UChar lone_0x80 = 0;                // what a lone byte 0x80 is, if anything
  bool rotated_controls = false;      // ICU reads 0x1A, 0x1C, 0x7F as U+001C, U+007F, U+001A
  bool private_use_is_error = false;  // the standard's index maps nothing to the private use area
  bool rereads_ascii_trail = true;    // an unmapped pair ending in an ASCII byte keeps that byte
};

struct Encoding {
  std::string_view name;
  Kind kind;
  const char* icu_name;     // nullptr for a single-byte encoding ICU lacks: Latin-1 + patches
  std::string_view labels;  // space-separated, lower case
  std::span<const Patch> patches = {};
  Quirks quirks = {};
};

// ICU gives windows-874's unused bytes private-use characters and windows-1253's 0xAA a letter;
// it lacks windows-1255's 0xCA, knows KOI8-U without the Belarusian letters, and has no
// ISO-8859-16 at all.
constexpr Patch kWindows874[] = {{0xDB, 0}, {0xDC, 0}, {0xDD, 0}, {0xDE, 0},
                                 {0xFC, 0}, {0xFD, 0}, {0xFE, 0}, {0xFF, 0}};
constexpr Patch kWindows1253[] = {{0xAA, 0}};
constexpr Patch kWindows1255[] = {{0xCA, 0x05BA}};
constexpr Patch kKoi8U[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
constexpr Patch kIso8859_16[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
    {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
    {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
    {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
    {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
    {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
    {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B}};

// The standard's complete label table.
constexpr Encoding kEncodings[] = {
    {"UTF-8", Kind::utf8, nullptr,
     "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", Kind::single_byte, "ibm-866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", Kind::single_byte, "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", Kind::single_byte, "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", Kind::single_byte, "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", Kind::single_byte, "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"ISO-8859-6", Kind::single_byte, "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", Kind::single_byte, "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", Kind::single_byte, "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", Kind::single_byte, "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", Kind::single_byte, "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", Kind::single_byte, "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", Kind::single_byte, "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", Kind::single_byte, "ISO-8859-15",
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", Kind::single_byte, nullptr, "iso-8859-16", kIso8859_16},
    {"KOI8-R", Kind::single_byte, "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", Kind::single_byte, "KOI8-U", "koi8-ru koi8-u", kKoi8U},
    {"macintosh", Kind::single_byte, "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", Kind::single_byte, "windows-874",
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874", kWindows874},
    {"windows-1250", Kind::single_byte, "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", Kind::single_byte, "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", Kind::single_byte, "windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", Kind::single_byte, "windows-1253", "cp1253 windows-1253 x-cp1253",
     kWindows1253},
    {"windows-1254", Kind::single_byte, "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", Kind::single_byte, "windows-1255", "cp1255 windows-1255 x-cp1255",
     kWindows1255},
    {"windows-1256", Kind::single_byte, "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", Kind::single_byte, "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", Kind::single_byte, "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", Kind::single_byte, "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    // The standard's GBK decoder is its gb18030 decoder.
    {"GBK",
     Kind::multi_byte,
     "gb18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk",
     {},
     {.lone_0x80 = 0x20AC}},
    {"gb18030", Kind::multi_byte, "gb18030", "gb18030", {}, {.lone_0x80 = 0x20AC}},
    {"Big5", Kind::multi_byte, "ibm-1375_P100-2008", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", Kind::multi_byte, "euc-jp", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP",
     Kind::multi_byte,
     "ISO-2022-JP",
     "csiso2022jp iso-2022-jp",
     {},
     {.rereads_ascii_trail = false}},
    {"Shift_JIS",
     Kind::multi_byte,
     "windows-31j",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis",
     {},
     {.lone_0x80 = 0x80, .rotated_controls = true}},
    {"EUC-KR",
     Kind::multi_byte,
     "windows-949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949",
     {},
     {.private_use_is_error = true}},
    {"replacement", Kind::replacement, nullptr,
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", Kind::utf16be, nullptr, "unicodefffe utf-16be"},
    {"UTF-16LE", Kind::utf16le, nullptr,
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", Kind::user_defined, nullptr, "x-user-defined"},
};

const Encoding& utf8_encoding() {
  return kEncodings[0];
}

const Encoding* find_encoding(std::string_view label) {
  const std::string lower =
      platform::ascii_lower(platform::trim(label, platform::kAsciiWhitespace));
  if (lower.empty() || lower.find(' ') != std::string::npos) return nullptr;

  for (const Encoding& encoding : kEncodings) {
    std::string_view rest = encoding.labels;
    while (!rest.empty()) {
      std::size_t end = std::min(rest.find(' '), rest.size());
      if (rest.substr(0, end) == lower) return &encoding;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return nullptr;
}

using platform::append_utf8;

constexpr char32_t kReplacement = platform::kReplacementCharacter;

// The standard's UTF-8 decoder: each maximal subpart of a malformed sequence is one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
  return platform::decode_utf8_lossy(bytes);
}

// The standard's UTF-16 decoder: a lone surrogate or a final odd byte is one U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::optional<char16_t> lead_surrogate;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<std::uint8_t>(bytes[i]), b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    auto unit = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
    if (lead_surrogate) {
      char16_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacement);  // and `unit` is read afresh below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead_surrogate || i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

// The upper half (0x80 to 0xFF) of a single-byte encoding's index; 0 where it maps nothing.
// Bytes below 0x80 are ASCII in every such encoding (ICU's IBM866 would swap some controls).
using HighHalf = std::array<char32_t, 128>;

HighHalf build_high_half(const Encoding& encoding) {
  HighHalf table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char32_t>(0x80 + i);
  if (encoding.icu_name != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(encoding.icu_name, &status),
                                                           &ucnv_close);
    if (U_SUCCESS(status))
      ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (std::size_t i = 0; i < table.size(); ++i) {
      table[i] = 0;
      if (U_FAILURE(status)) continue;  // no table at all: every high byte is an error
      char byte = static_cast<char>(0x80 + i);
      UChar unit[2];
      UErrorCode byte_status = U_ZERO_ERROR;
      ucnv_reset(cnv.get());
      if (ucnv_toUChars(cnv.get(), unit, 2, &byte, 1, &byte_status) == 1 && U_SUCCESS(byte_status))
        table[i] = unit[0];
    }
  }
  for (const Patch& patch : encoding.patches) table[patch.byte - 0x80] = patch.code_point;
  return table;
}

const HighHalf& high_half(const Encoding& encoding) {
  static const auto tables = [] {
    std::array<HighHalf, std::size(kEncodings)> all{};
    for (std::size_t i = 0; i < all.size(); ++i)
      if (kEncodings[i].kind == Kind::single_byte) all[i] = build_high_half(kEncodings[i]);
    return all;
  }();
  return tables[static_cast<std::size_t>(&encoding - kEncodings)];
}

std::string decode_single_byte(std::string_view bytes, const Encoding& encoding) {
  const HighHalf& table = high_half(encoding);
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    char32_t cp = byte < 0x80 ? byte : table[byte - 0x80];
    append_utf8(out, cp != 0 || byte == 0 ? cp : kReplacement);
  }
  return out;
}

// Turns every sequence ICU rejects into U+FFFD (ICU's own substitute can be U+001A), except
// where the standard differs: a lone 0x80 may be a character, and an ASCII byte after a lead
// byte that forms no character is read again as itself. The context is the encoding's Quirks.
void substitute(const void* context, UConverterToUnicodeArgs* args, const char* units,
                int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  const auto& quirks = *static_cast<const Quirks*>(context);
  UChar text[2] = {0xFFFD, 0};
  int32_t count = 1;
  if (length == 1 && static_cast<std::uint8_t>(units[0]) == 0x80 && quirks.lone_0x80 != 0)
    text[0] = quirks.lone_0x80;
  else if (quirks.rereads_ascii_trail && reason == UCNV_UNASSIGNED && length == 2 &&
           static_cast<std::uint8_t>(units[1]) < 0x80)
    text[count++] = static_cast<UChar>(units[1]);
  ucnv_cbToUWriteUChars(args, text, count, 0, status);
}

std::string decode_multi_byte(std::string_view bytes, const Encoding& encoding) {
  const Quirks& quirks = encoding.quirks;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(encoding.icu_name, &status),
                                                         &ucnv_close);
  ucnv_setToUCallBack(cnv.get(), substitute, &quirks, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return bytes.empty() ? "" : "\xEF\xBF\xBD";

  std::u16string units;
  const char* source = bytes.data();
  do {
    UChar chunk[1024];
    UChar* target = chunk;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, std::end(chunk), &source, bytes.data() + bytes.size(),
                   nullptr, true, &status);
    units.append(chunk, target);
  } while (status == U_BUFFER_OVERFLOW_ERROR);

  std::string out;
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = kReplacement;
    // These three bytes never occur inside a two-byte character, so turning them back is exact.
    if (quirks.rotated_controls)
      cp = cp == 0x1C ? 0x1A : cp == 0x7F ? 0x1C : cp == 0x1A ? 0x7F : cp;
    if (quirks.private_use_is_error && cp >= 0xE000 && cp <= 0xF8FF) cp = kReplacement;
    append_utf8(out, cp);
  }
  if (U_FAILURE(status)) append_utf8(out, kReplacement);
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    append_utf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const Encoding* encoding = find_encoding(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

std::string decode(std::string_view bytes, std::string_view label) {
  const Encoding* found = find_encoding(label);
  const Encoding* encoding = found != nullptr ? found : &utf8_encoding();
  Kind kind = encoding->kind;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    kind = Kind::utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    kind = Kind::utf16be;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    kind = Kind::utf16le;
    bytes.remove_prefix(2);
  }

  switch (kind) {
    case Kind::utf8:
      return decode_utf8(bytes);
    case Kind::utf16le:
      return decode_utf16(bytes, false);
    case Kind::utf16be:
      return decode_utf16(bytes, true);
    case Kind::single_byte:
      return decode_single_byte(bytes, *encoding);
    case Kind::multi_byte:
      return decode_multi_byte(bytes, *encoding);
    case Kind::replacement:
      return bytes.empty() ? "" : "\xEF\xBF\xBD";
    case Kind::user_defined:
      return decode_user_defined(bytes);
  }
  return decode_utf8(bytes);
}

}  // namespace cairnlight::text
