// ASCII-only case folding and white-space trimming, as the web and HTTP standards define them
// (locale-independent, unlike <cctype>).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace cairnlight::platform
