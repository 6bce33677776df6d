/*
 * Sorts addresses by plain text comparison, without parsing or state: is_same_origin recognises
 * the launcher's own page, and is_external_scheme picks what may go to the system handler. The
 * interception test combines the latter with how the navigation was started.
 */
#include "window/page_origin.hpp"

#include <algorithm>
#include <array>

namespace cairnlight::window {

bool is_same_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_scheme(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = uri.substr(0, colon);
  return std::ranges::any_of(kSchemes, [&](std::string_view allowed) {
    return std::ranges::equal(scheme, allowed, [](char a, char b) {
      // Only the address side is lowercased, so "HTTPS" matches but kSchemes must stay in lower
      // case.
      return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
  });
}

bool opens_new_browsing_context(bool new_window_action, bool link_clicked, bool control_or_shift) {
  return new_window_action || (link_clicked && control_or_shift);
}

bool is_intercepted_link(bool new_window_action, bool link_clicked, bool control_or_shift,
                         std::string_view uri) {
  return opens_new_browsing_context(new_window_action, link_clicked, control_or_shift) &&
         is_external_scheme(uri);
}

}  // namespace cairnlight::window
