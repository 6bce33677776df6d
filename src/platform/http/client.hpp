// Our HTTP client over libcurl. One exchange = one request (with its redirects) on its own curl
// handle; nothing survives the call, except in a Session, which keeps its handle and with it
// the open connections for the next exchange. The response is pushed to a handler: first its head,
// then its body chunk by chunk, exactly as libcurl delivers them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cairnlight::http {

// The failure texts the player sees. Each names no cause.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kDecodeError = "error decoding response body";
std::string builder_error_for_url(std::string_view url);
std::string sending_error_for_url(std::string_view url);
std::string redirect_error_for_url(std::string_view url);

// The phrase shown after a status code: from the fixed table, "<unknown status code>" otherwise.
std::string_view reason_phrase(int status);

struct Header {
  std::string name;   // lower case
  std::string value;  // without surrounding white space
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared body length; none for a chunked body or a missing/unreadable Content-Length.
  std::optional<std::uint64_t> content_length() const;
};

enum class Method { kGet, kPost };

// Our limits on a silent peer: connecting, and any stretch without a byte moving.
struct Timeouts {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{60};
};

struct Request {
  Method method = Method::kGet;
  std::string url;                          // the text to parse: base URL + path
  std::optional<std::string> bearer_token;  // sent as "authorization: Bearer <token>"
  std::optional<std::string> json_body;     // sent with "content-type: application/json"
  Timeouts timeouts;                        // for every hop of the redirect chain
  std::vector<Header> headers;              // further headers (range, if-range), names lower case
};

// What the handler wants after a chunk.
enum class BodyStep { kContinue, kStop };

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Called once with the final response's head (redirects already followed). An error ends the
  // exchange with that message.
  virtual std::expected<void, std::string> on_head(const ResponseHead& head) = 0;
  // Called for each non-empty chunk of the body, in order. kStop ends the transfer early and the
  // exchange then counts as complete; an error ends it with that message.
  virtual std::expected<BodyStep, std::string> on_chunk(std::span<const char> chunk) = 0;
};

// Appends a body chunk to bytes held as `uint8_t` in one copy (inserted as `char`s, each byte is
// converted on its own).
inline void append_body(std::vector<std::uint8_t>& bytes, std::span<const char> chunk) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(chunk.data());
  bytes.insert(bytes.end(), first, first + chunk.size());
}

enum class BodyEnd {
  kComplete,   // the body was read to its end (or the handler stopped it)
  kBrokenOff,  // the head arrived but the body did not: reset, closed early, timed out
};

// Sends the request and feeds the response to `handler`. Errors before the head (URL, sending,
// redirects) come back as the failure text; after the head the result says how the body ended,
// unless the handler itself failed.
std::expected<BodyEnd, std::string> exchange(const Request& request, ResponseHandler& handler);

// Several exchanges, one after the other, over one kept-alive connection where the server
// allows it (and one per origin when redirected). Not for use by two threads at once.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // As exchange() above.
  std::expected<BodyEnd, std::string> exchange(const Request& request, ResponseHandler& handler);

  // Where the last exchange was redirected to, when it was: the URL of the response it got, and
  // whether that lies on the request's own origin (credentials go only there).
  struct Redirect {
    std::string url;
    bool same_origin = false;
  };
  const std::optional<Redirect>& last_redirect() const { return last_redirect_; }

  // `count` further sessions that live as long as this one, for requests in parallel on other
  // threads (one thread a session): their connections stay open from one batch of parallel
  // requests to the next. Made on the calling thread, before those threads start.
  std::span<Session> companions(std::size_t count);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::optional<Redirect> last_redirect_;
  std::vector<Session> companions_;
};

// Size of the chunks libcurl hands over (its receive buffer).
inline constexpr long kReceiveBufferSize = 256 * 1024;

}  // namespace cairnlight::http
