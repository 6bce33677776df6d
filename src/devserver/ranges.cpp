/*
 * Splits a Range value at its dash and resolves either form, counted from the start or from the
 * end, so that a returned range lies wholly inside the content.
 */
#include "ranges.hpp"

#include <algorithm>
#include <charconv>

#include "platform/ascii.hpp"

namespace cairnlight::devserver {

std::optional<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
  // Optional white space of a field value: spaces and tabs only.
  auto trim = [](std::string_view s) { return platform::trim(s, " \t"); };
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) { return platform::parse_decimal<std::uint64_t>(s); };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // "-500" asks for the last 500 bytes: 1500 to 1999 of 2000. A longer suffix than the content
  // gives all of it.
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::optional<ByteRange>();
    return std::optional<ByteRange>(ByteRange{size - std::min(*suffix, size), size - 1});
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // Keeps size - 1 from wrapping on empty content; the final check then refuses any first.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = number(b);
    // Compared before clamping, so "900-950" of 100 bytes counts as unsatisfiable, not as
    // reversed.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) return std::optional<ByteRange>();
  return std::optional<ByteRange>(ByteRange{*first, last});
}

}  // namespace cairnlight::devserver
