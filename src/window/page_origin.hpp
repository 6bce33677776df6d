// Which addresses belong to the launcher's own page, and which the opener hands to the system.
#pragma once

#include <string_view>

namespace cairnlight::window {

// The built-in files are served under this scheme and host only.
inline constexpr std::string_view kAppScheme = "cairnlight";
inline constexpr std::string_view kAppOrigin = "cairnlight://app";

// True when `uri` is `origin` itself or a path below it. `origin` is "scheme://host[:port]" as the
// web view normalises it; a longer host, a user part or another port does not match.
bool is_same_origin(std::string_view uri, std::string_view origin);

// Addresses the opener may give to the system handler: http, https, mailto and tel.
bool is_external_scheme(std::string_view uri);

// Whether a navigation opens a new browsing context: a new-window request (target "_blank",
// window.open), or a clicked link with Control or Shift held.
bool opens_new_browsing_context(bool new_window_action, bool link_clicked, bool control_or_shift);

// Link interception: a navigation the opener takes away from the page and gives to the system.
bool is_intercepted_link(bool new_window_action, bool link_clicked, bool control_or_shift,
                         std::string_view uri);

}  // namespace cairnlight::window
