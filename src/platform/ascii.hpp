// ASCII-only case folding, white-space trimming and decimal numbers, as the web and HTTP
// standards define them (locale-independent, unlike <cctype>).
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cairnlight::platform {

// HTTP white space: space, tab, CR, LF.
inline constexpr std::string_view kHttpWhitespace = " \t\r\n";
// ASCII white space of the Encoding and URL standards: HTTP white space and form feed.
inline constexpr std::string_view kAsciiWhitespace = " \t\r\n\f";

inline bool is_one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

inline std::string_view trim_start(std::string_view text, std::string_view set = kHttpWhitespace) {
  while (!text.empty() && is_one_of(text.front(), set)) text.remove_prefix(1);
  return text;
}

inline std::string_view trim_end(std::string_view text, std::string_view set = kHttpWhitespace) {
  while (!text.empty() && is_one_of(text.back(), set)) text.remove_suffix(1);
  return text;
}

inline std::string_view trim(std::string_view text, std::string_view set = kHttpWhitespace) {
  return trim_end(trim_start(text, set), set);
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The decimal number that is the whole of `text`: digits only (a leading '-' for a signed `T`),
// no sign '+', no white space, no empty text, and within `T`'s range.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace cairnlight::platform
