// The page side of the command bridge, injected at document start into our own top frame.
#pragma once

#include <string>
#include <string_view>

namespace cairnlight::window {

// Name of the script message channel the page posts to.
inline constexpr std::string_view kBridgeChannel = "cairnlight";

// Name of the page function that receives event batches: fn(token, [[event, payload], ...]).
inline constexpr std::string_view kDeliverFunction = "__cairnlightDeliver";

// `token` identifies the page load; answers and events for another load are dropped.
std::string bridge_script(std::string_view token);

}  // namespace cairnlight::window
