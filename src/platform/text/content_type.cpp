// The charset parameter of a Content-Type value, parsed as the MIME Sniffing standard parses a
// MIME type.
#include "platform/text/encoding.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/ascii.hpp"

namespace cairnlight::text {
namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_token_char);
}

using platform::ascii_lower;
using platform::trim_end;

// Reads the characters from `pos` up to (not including) the first one in `stops`.
std::string_view collect_until(std::string_view s, std::size_t& pos, std::string_view stops) {
  std::size_t end = std::min(s.find_first_of(stops, pos), s.size());
  std::string_view out = s.substr(pos, end - pos);
  pos = end;
  return out;
}

// An HTTP quoted string starting at the '"' at `pos`, unescaped; an unterminated one runs to the
// end.
std::string collect_quoted(std::string_view s, std::size_t& pos) {
  std::string value;
  ++pos;
  while (true) {
    value += collect_until(s, pos, "\"\\");
    if (pos >= s.size()) break;
    char quote_or_backslash = s[pos++];
    if (quote_or_backslash != '\\') break;
    if (pos >= s.size()) {
      value += '\\';
      break;
    }
    value += s[pos++];
  }
  return value;
}

// The first valid `charset` parameter, or nothing when the value is not a MIME type or has none.
std::optional<std::string> parse_charset(std::string_view input) {
  input = platform::trim(input);

  std::size_t pos = 0;
  if (!is_token(collect_until(input, pos, "/")) || pos >= input.size()) return std::nullopt;
  ++pos;
  if (!is_token(trim_end(collect_until(input, pos, ";")))) return std::nullopt;

  while (pos < input.size()) {
    ++pos;  // the ';'
    while (pos < input.size() && platform::is_one_of(input[pos], platform::kHttpWhitespace)) ++pos;
    std::string name = ascii_lower(collect_until(input, pos, ";="));
    if (pos < input.size()) {
      if (input[pos] == ';') continue;
      ++pos;  // the '='
    }
    if (pos >= input.size()) break;

    std::string value;
    if (input[pos] == '"') {
      value = collect_quoted(input, pos);
      collect_until(input, pos, ";");
    } else {
      value = trim_end(collect_until(input, pos, ";"));
      if (value.empty()) continue;
    }
    // Every character left in the value is a quoted-string character, since the caller admits
    // only visible ASCII, space and tab; so the first well-formed `charset` is the one.
    if (name == "charset") return value;
  }
  return std::nullopt;
}

}  // namespace

std::string charset_label(std::optional<std::string_view> content_type) {
  if (!content_type) return "utf-8";
  bool printable = std::ranges::all_of(
      *content_type, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!printable) return "utf-8";
  return parse_charset(*content_type).value_or("utf-8");
}

}  // namespace cairnlight::text
