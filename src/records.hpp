// The records that cross the command bridge, and their exact JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/json.hpp"

namespace cairnlight {

// The signed-in player's token pair: opaque text, never parsed or checked for expiry.
struct AuthTokens {
  std::string access;
  std::string refresh;

  bool operator==(const AuthTokens&) const = default;
};

struct UpdateStatus {
  std::string version;
  bool up_to_date = false;
};

// Payload of the "download-progress" event; total is 0 when the response declared no length.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

Json to_json(const AuthTokens& tokens);
Json to_json(const UpdateStatus& status);
Json to_json(const DownloadProgress& progress);

// Reads an AuthTokens value found at `pointer` of `document`: an object with the string members
// access and refresh (others ignored; a repeated one is an error), or an array of exactly two
// strings. The error is the reader's description of the problem.
std::expected<AuthTokens, std::string> auth_tokens_from_json(const JsonDocument& document,
                                                             const Json& value,
                                                             const std::string& pointer);

// Reads a required string member of a record object; errors as above.
std::expected<std::string, std::string> required_string_member(const JsonDocument& document,
                                                               const Json& object,
                                                               const std::string& pointer,
                                                               const std::string& name);

}  // namespace cairnlight
