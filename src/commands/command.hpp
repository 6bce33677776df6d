// The seam between a front end and the command handler: what a command answers and how a front
// end hands a call on. Front ends depend on this, not on the handler's own header.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "front_end.hpp"
#include "platform/json.hpp"

namespace cairnlight {

// A command's answer: its JSON value (null when there is nothing to return) or the one message
// the player sees.
using CommandResult = std::expected<Json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// Where a front end sends each call. Returns false, without answering, for a name that is not a
// command; otherwise `reply` is called exactly once, possibly later and from another thread.
using CommandRoute = std::function<bool(std::shared_ptr<const FrontEnd> app, std::string_view name,
                                        const JsonDocument& args, CommandReply reply)>;

// The rejection a front end gives for a name the route declines.
inline std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace cairnlight
