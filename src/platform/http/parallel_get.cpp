/*
 * Runs a list of GET requests on the calling thread through one libcurl multi handle. Each round
 * of the loop in get_all starts requests until the in-flight limit is reached, lets libcurl move
 * data, then takes out the finished transfers and passes each result to the callback. libcurl
 * holds raw pointers to a Transfer while it runs, so each one lives on the heap and leaves the
 * multi handle before it is destroyed. Requests that cannot be started go through the same
 * callback.
 */
#include "platform/http/parallel_get.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/http/client.hpp"
#include "platform/http/curl_handles.hpp"
#include "platform/http/url.hpp"

namespace cairnlight::http {

namespace {

// One request in flight.
struct Transfer {
  std::size_t index = 0;
  std::string url;  // as parsed, for the messages
  curl::Easy easy;
  curl::HeaderList headers;
  std::vector<std::uint8_t> body;
  std::size_t max_body = 0;
  bool over_cap = false;
  bool not_ok = false;  // the status was not 200: its body is of no use
};

// Returning less than `length` makes libcurl abort the transfer with a write error. The flag set
// just before tells result_of that a cap, not the network, cut a 200 response short.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    transfer.not_ok = true;
    return 0;
  }
  // Checked before appending, so the body never grows past the cap: with a cap of 1000 and 990
  // bytes held, a chunk of 10 is taken and one of 11 ends the transfer.
  if (transfer.body.size() + length > transfer.max_body) {
    transfer.over_cap = true;
    return 0;
  }
  append_body(transfer.body, {data, length});
  return length;
}

curl::HeaderList headers_for(const GetRequest& request) {
  std::vector<std::string> lines{"accept: */*"};
  if (request.bearer_token) lines.push_back("authorization: Bearer " + *request.bearer_token);
  return curl::header_list(lines);
}

// Failures here happen before the transfer joins the multi handle, so they carry status 0 and
// get_all reports them itself.
std::expected<void, GetFailure> prepare(Transfer& transfer, const GetRequest& request,
                                        const GetLimits& limits) {
  auto parsed = parse_url(request.url);
  if (!parsed) {
    if (parsed.error().error == UrlError::kNotHttp)
      return std::unexpected(GetFailure{0, builder_error_for_url(parsed.error().text)});
    return std::unexpected(GetFailure{0, std::string(kBuilderError)});
  }
  // Must come before headers_for, which pastes the token into a header line as it stands.
  if (request.bearer_token && !curl::is_header_value(*request.bearer_token))
    return std::unexpected(GetFailure{0, std::string(kBuilderError)});
  transfer.url = parsed->text;
  transfer.headers = headers_for(request);
  if (!transfer.headers || !transfer.easy)
    return std::unexpected(GetFailure{0, std::string(kBuilderError)});
  CURL* easy = transfer.easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // other threads are running.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   parsed->scheme == "http" ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // Wait for a connection that can take another stream rather than open one more.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // The body arrives as the server sent it, so max_body counts the bytes on the wire and nothing
  // is unpacked here.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(limits.timeouts.connect.count()));
  // A stall: a whole stall period below a byte per second.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.timeouts.stall.count()));
  // libcurl keeps this pointer without copying the list, which is why the Transfer owns the
  // headers for as long as it runs.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  return {};
}

// The status is judged before the curl code: a 404 whose body on_body refused ends with a write
// error, yet is reported as "server returned 404". A 200 that broke off midway gives kDecodeError
// with status 200, and a failure before any head gives status 0. The body is moved out, so this
// works once per transfer.
GetResult result_of(Transfer& transfer, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200)
    return std::unexpected(GetFailure{int(status), "server returned " + std::to_string(status) +
                                                       " " +
                                                       std::string(reason_phrase(int(status)))});
  if (transfer.over_cap || (code != CURLE_OK && status == 200))
    return std::unexpected(GetFailure{int(status), std::string(kDecodeError)});
  if (code != CURLE_OK) return std::unexpected(GetFailure{0, sending_error_for_url(transfer.url)});
  return std::move(transfer.body);
}

}  // namespace

bool get_all(std::span<const GetRequest> requests, const GetLimits& limits, const OnGot& done) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl::Multi multi(curl_multi_init());
  if (!multi) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (!done(i, std::unexpected(GetFailure{0, std::string(kBuilderError)}))) return false;
    return true;
  }
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limits.max_host_connections);

  // In flight, by their easy handle. Removed from the multi handle before they go.
  std::vector<std::unique_ptr<Transfer>> active;
  // Covers every early return. Being declared after `multi` and `active`, it is destroyed first,
  // while both the multi handle and the easy handles still exist.
  struct Detach {
    CURLM* multi;
    std::vector<std::unique_ptr<Transfer>>& active;
    ~Detach() {
      for (auto& transfer : active) curl_multi_remove_handle(multi, transfer->easy.get());
    }
  } detach{multi.get(), active};

  // A limit of 0 would start nothing, and the loop below would never end.
  const std::size_t max_in_flight = std::max<std::size_t>(1, limits.max_in_flight);
  std::size_t next = 0;
  // Moves forward only when a started transfer ends, well or badly. Bytes that arrive for a
  // running transfer do not count as progress here.
  auto last_end = std::chrono::steady_clock::now();
  while (next < requests.size() || !active.empty()) {
    if (limits.give_up_after.count() > 0 &&
        std::chrono::steady_clock::now() - last_end >= limits.give_up_after) {
      // The host went silent: what is in flight and what is left end at once, in list order.
      std::vector<std::size_t> left;
      for (const auto& transfer : active) left.push_back(transfer->index);
      for (; next < requests.size(); ++next) left.push_back(next);
      std::sort(left.begin(), left.end());
      for (std::size_t index : left)
        if (!done(index, std::unexpected(GetFailure{0, std::string(kGivenUpMessage)})))
          return false;
      return true;
    }
    while (active.size() < max_in_flight && next < requests.size()) {
      auto transfer = std::make_unique<Transfer>();
      transfer->index = next;
      transfer->max_body = limits.max_body;
      transfer->easy.reset(curl_easy_init());
      const GetRequest& request = requests[next++];
      if (auto prepared = prepare(*transfer, request, limits); !prepared) {
        if (!done(transfer->index, std::unexpected(std::move(prepared.error())))) return false;
        // A request that failed to start takes no slot, so the loop goes straight on to the next
        // one.
        continue;
      }
      if (curl_multi_add_handle(multi.get(), transfer->easy.get()) != CURLM_OK) {
        if (!done(transfer->index, std::unexpected(GetFailure{0, std::string(kBuilderError)})))
          return false;
        continue;
      }
      active.push_back(std::move(transfer));
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Both values are copied out first because the message does not survive
      // curl_multi_remove_handle.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto it = std::find_if(active.begin(), active.end(),
                             [&](const auto& transfer) { return transfer->easy.get() == easy; });
      if (it == active.end()) continue;
      // Taken out of `active` before the callback runs, so if that returns false, Detach handles
      // only the transfers still attached.
      std::unique_ptr<Transfer> transfer = std::move(*it);
      active.erase(it);
      curl_multi_remove_handle(multi.get(), easy);
      last_end = std::chrono::steady_clock::now();
      if (!done(transfer->index, result_of(*transfer, code))) return false;
    }
    // Sleeps until there is socket activity, but at most a second, so the give-up check above
    // still runs while a host is silent. With nothing running it goes round at once to start more.
    if (!active.empty() && running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  return true;
}

}  // namespace cairnlight::http
