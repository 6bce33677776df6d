#include "platform/http/client.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/ascii.hpp"
#include "platform/http/curl_handles.hpp"
#include "platform/http/receive_cap.hpp"
#include "platform/http/url.hpp"

namespace cairnlight::http {

std::string builder_error_for_url(std::string_view url) {
  return "builder error for url (" + std::string(url) + ")";
}
std::string sending_error_for_url(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}
std::string redirect_error_for_url(std::string_view url) {
  return "error following redirect for url (" + std::string(url) + ")";
}

namespace {

constexpr int kMaxRedirects = 10;
// Heads (interim ones and trailers included) beyond this are a hostile or broken peer.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

using platform::ascii_lower;
using platform::trim;

// A header value may not hold control characters (tab excepted) or DEL: they would end or
// split the header line.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request of a redirect chain: what libcurl told us about its response.
struct Hop {
  ResponseHandler* handler = nullptr;
  ResponseHead head;
  bool head_complete = false;
  std::size_t head_bytes = 0;
  std::optional<std::string> location;  // set when this response is a redirect we follow
  bool handed_to_handler = false;
  bool stopped = false;
  std::optional<std::string> handler_error;
  // For the stall limit: when a byte last moved, and how far the upload had got then.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t uploaded = 0;
  std::chrono::seconds stall_limit{60};
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  hop.last_activity = std::chrono::steady_clock::now();
  hop.head_bytes += length;
  if (hop.head_bytes > kMaxHeadBytes) return 0;
  // Trailers of a chunked body come through here too; the head is fixed by then.
  if (hop.head_complete) return length;
  const std::string_view line(data, length);

  if (line.starts_with("HTTP/")) {
    hop.head = ResponseHead{};
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4)
      std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
    hop.head.status = status;
    return length;
  }

  if (trim(line).empty()) {
    // 1xx heads are interim: the real head follows.
    if (hop.head.status < 200) return length;
    hop.head_complete = true;
    if (is_followed_redirect(hop.head.status)) {
      if (auto location = hop.head.header("location")) {
        hop.location = std::string(*location);
        return 0;  // its body is of no use; end this transfer here
      }
    }
    hop.handed_to_handler = true;
    if (auto accepted = hop.handler->on_head(hop.head); !accepted) {
      hop.handler_error = std::move(accepted.error());
      return 0;
    }
    return length;
  }

  if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    std::string& value = hop.head.headers.back().value;
    value += ' ';
    value += trim(line);
    return length;
  }

  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  hop.head.headers.push_back(
      Header{ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  hop.last_activity = std::chrono::steady_clock::now();
  if (!hop.handed_to_handler || length == 0) return length;
  charge_received(length);
  // Waiting for the cap is not a stall of the peer.
  hop.last_activity = std::chrono::steady_clock::now();
  auto step = hop.handler->on_chunk(std::span<const char>(data, length));
  if (!step) {
    hop.handler_error = std::move(step.error());
    return 0;
  }
  if (*step == BodyStep::kStop) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

// libcurl calls this about once a second even when nothing arrives; a non-zero answer aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& hop = *static_cast<Hop*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (uploaded != hop.uploaded) {
    hop.uploaded = uploaded;
    hop.last_activity = now;
  }
  return now - hop.last_activity >= hop.stall_limit ? 1 : 0;
}

struct HopRequest {
  Method method;
  const Url* url;
  const std::string* body;           // POST only
  const std::string* authorization;  // null: none
  Timeouts timeouts;
  const std::vector<Header>* headers;
  CURLSH* share;  // connections shared with other exchanges; null: the handle's own
};

// The host header's value: the host, and the port unless it is the scheme's default.
std::string host_header_value(const Url& url) {
  const int default_port = url.scheme == "https" ? 443 : 80;
  if (url.port == default_port) return url.host;
  return url.host + ":" + std::to_string(url.port);
}

// Every header we send is supplied here, so that each goes out with a lower-case name; libcurl
// adds none of its own when one of the same name is present.
curl::HeaderList request_headers(const HopRequest& request) {
  std::vector<std::string> lines;
  // libcurl rewrites a given host header's name as "Host"; an empty one turns its own off, and
  // ours then goes out as written.
  lines.push_back("Host:");
  lines.push_back("host: " + host_header_value(*request.url));
  lines.push_back("accept: */*");
  lines.push_back("proxy-connection:");  // an empty value only keeps libcurl's own out
  if (request.authorization) lines.push_back("authorization: " + *request.authorization);
  for (const Header& header : *request.headers) lines.push_back(header.name + ": " + header.value);
  if (request.method == Method::kPost) {
    lines.push_back("content-type: application/json");
    lines.push_back("content-length: " + std::to_string(request.body->size()));
    lines.push_back("expect:");  // no 100-continue round trip
  }
  return curl::header_list(lines);
}

CURLcode perform_hop(CURL* curl, const HopRequest& request, Hop& hop) {
  curl_easy_reset(curl);
  auto headers = request_headers(request);
  if (!headers) return CURLE_OUT_OF_MEMORY;
  if (request.share) curl_easy_setopt(curl, CURLOPT_SHARE, request.share);

  curl_easy_setopt(curl, CURLOPT_URL, request.url->text.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   request.url->scheme == "http" ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.timeouts.connect.count()));
  // A stall is any stretch without a byte moving, in either direction, at any stage.
  hop.stall_limit = request.timeouts.stall;
  hop.last_activity = std::chrono::steady_clock::now();
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, capped_buffer_size(kReceiveBufferSize));
  curl::limit_socket_buffer(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  if (request.method == Method::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  return curl_easy_perform(curl);
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const Header& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  for (const Header& h : headers)
    if (h.name == "transfer-encoding" && !h.value.empty()) return std::nullopt;
  auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  return platform::parse_decimal<std::uint64_t>(*value);
}

namespace {

// `redirect`, when given, learns where the response came from if redirects were followed.
std::expected<BodyEnd, std::string> exchange_on(CURL* curl, const Request& request,
                                                ResponseHandler& handler,
                                                std::optional<Session::Redirect>* redirect,
                                                CURLSH* share = nullptr) {
  auto parsed = parse_url(request.url);
  if (!parsed) {
    if (parsed.error().error == UrlError::kNotHttp)
      return std::unexpected(builder_error_for_url(parsed.error().text));
    return std::unexpected(std::string(kBuilderError));
  }

  std::optional<std::string> authorization;
  if (request.bearer_token) {
    if (!curl::is_header_value(*request.bearer_token))
      return std::unexpected(std::string(kBuilderError));
    authorization = "Bearer " + *request.bearer_token;
  }

  for (const Header& header : request.headers)
    if (!curl::is_header_value(header.value)) return std::unexpected(std::string(kBuilderError));

  const Url origin = *parsed;
  Url current = std::move(*parsed);
  Method method = request.method;
  const std::string empty_body;
  const std::string* body = request.json_body ? &*request.json_body : &empty_body;

  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.handler = &handler;
    const HopRequest hop_request{
        method,           &current,         body, authorization ? &*authorization : nullptr,
        request.timeouts, &request.headers, share};
    const CURLcode result = perform_hop(curl, hop_request, hop);

    if (hop.handler_error) return std::unexpected(std::move(*hop.handler_error));

    if (hop.location) {
      if (redirects == kMaxRedirects) return std::unexpected(redirect_error_for_url(current.text));
      auto next = resolve_url(current, *hop.location);
      if (!next) return std::unexpected(redirect_error_for_url(current.text));
      // After 303 (any method) and 301/302 (POST) the next request is a GET without a body.
      if (hop.head.status == 303 ||
          ((hop.head.status == 301 || hop.head.status == 302) && method == Method::kPost)) {
        method = Method::kGet;
        body = &empty_body;
      }
      // Credentials stay with the origin they were given for.
      if (!next->same_origin(origin)) authorization.reset();
      current = std::move(*next);
      continue;
    }

    if (hop.handed_to_handler) {
      if (redirect && redirects > 0)
        *redirect = Session::Redirect{current.text, current.same_origin(origin)};
      if (result == CURLE_OK || hop.stopped) return BodyEnd::kComplete;
      return BodyEnd::kBrokenOff;
    }
    return std::unexpected(sending_error_for_url(current.text));
  }
}

}  // namespace

namespace {

// The connections one-shot exchanges leave open, shared by the next ones of the process: the
// backend's calls in a row (latest version, the download's redirect, the version again) each
// save the handshake's round trip.
class SharedConnections {
 public:
  SharedConnections() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Kept for the process's life: its connections close with it.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[std::size_t(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[std::size_t(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 8;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

CURLSH* shared_connections() {
  static SharedConnections* shared = new SharedConnections();
  return shared->get();
}

}  // namespace

std::expected<BodyEnd, std::string> exchange(const Request& request, ResponseHandler& handler) {
  global_init();
  curl::Easy curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string(kBuilderError));
  return exchange_on(curl.get(), request, handler, nullptr, shared_connections());
}

struct Session::Handle {
  curl::Easy curl;
};

Session::Session() = default;
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::span<Session> Session::companions(std::size_t count) {
  while (companions_.size() < count) companions_.emplace_back();
  return std::span<Session>(companions_).first(count);
}

std::expected<BodyEnd, std::string> Session::exchange(const Request& request,
                                                      ResponseHandler& handler) {
  // The handle, and with it libcurl's cache of open connections, lives as long as the session:
  // resetting its options between requests keeps the connections.
  if (!handle_) {
    global_init();
    handle_ = std::make_unique<Handle>();
    handle_->curl.reset(curl_easy_init());
  }
  if (!handle_->curl) return std::unexpected(std::string(kBuilderError));
  last_redirect_.reset();
  return exchange_on(handle_->curl.get(), request, handler, &last_redirect_);
}

}  // namespace cairnlight::http
