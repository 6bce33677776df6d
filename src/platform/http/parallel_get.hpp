// Many small GET requests at once, over libcurl's multi interface: a few kept-alive connections
// per host, and HTTP/2 streams over one connection where the host speaks it. Each response body
// is delivered whole, so only small bodies are for this (chunks of a store, not archives).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace cairnlight::http {

struct GetRequest {
  std::string url;
  std::optional<std::string> bearer_token;  // sent as "authorization: Bearer <token>"
};

struct GetLimits {
  std::size_t max_body = 1024 * 1024;  // a longer body fails its request
  std::size_t max_in_flight = 16;      // requests started and not yet ended
  long max_host_connections = 4;       // HTTP/1.1 requests beyond it wait for a free connection
  Timeouts timeouts;                   // connect, and a stall below a byte per second
  // When no request has ended for this long, every request not yet ended ends with
  // kGivenUpMessage: a host that stopped answering costs this once, not a stall per request.
  // Zero: never.
  std::chrono::milliseconds give_up_after{0};
};

inline constexpr std::string_view kGivenUpMessage = "the host answered nothing for too long";

// Why a request gave no body. Redirects are not followed: a store is plain files.
struct GetFailure {
  int status = 0;  // the response's status when a head came (anything but 200), else 0
  std::string message;
};

using GetResult = std::expected<std::vector<std::uint8_t>, GetFailure>;

// Called on the caller's thread as each request ends, in the order they end, with the request's
// position in the list. False stops: the requests still in flight are abandoned.
using OnGot = std::function<bool(std::size_t index, GetResult result)>;

// Fetches every request, each ending in `done`. False when `done` stopped it.
bool get_all(std::span<const GetRequest> requests, const GetLimits& limits, const OnGot& done);

}  // namespace cairnlight::http
