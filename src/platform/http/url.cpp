/*
 * Turns URL text into a Url by way of libcurl's URL handle. Both entry points load the handle, one
 * with a single absolute URL and the other with a base and then a reference, and leave normalising
 * and the http check to `finish`.
 */
#include "platform/http/url.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "platform/ascii.hpp"

namespace cairnlight::http {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Strings from curl_url_get belong to the caller and must go back through curl_free, which accepts
// null.
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

// A part that is absent and one that cannot be read both come back as nothing.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  CurlString value;
  if (curl_url_get(handle, part, &value.text, flags) != CURLUE_OK || value.text == nullptr)
    return std::nullopt;
  return std::string(value.text);
}

// Serialises the parsed handle and checks that it names an http or https resource.
std::expected<Url, UrlFailure> finish(CURLU* handle) {
  Url url;
  url.scheme = platform::ascii_lower(get_part(handle, CURLUPART_SCHEME).value_or(""));
  auto host = get_part(handle, CURLUPART_HOST);
  url.host = platform::ascii_lower(host.value_or(""));
  // libcurl keeps the host's letter case; the serialised form has it in lower case.
  if (host) curl_url_set(handle, CURLUPART_HOST, url.host.c_str(), 0);
  // The flag lets a scheme unknown to libcurl be written back, so that such a URL can still be
  // serialised for the kNotHttp message.
  curl_url_set(handle, CURLUPART_SCHEME, url.scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);

  auto text = get_part(handle, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!text) return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  url.text = std::move(*text);

  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty())
    return std::unexpected(UrlFailure{UrlError::kNotHttp, url.text});

  auto port = get_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port ? std::atoi(port->c_str()) : 0;
  return url;
}

}  // namespace

// Without the flag, a URL with an unfamiliar scheme would count as malformed instead of kNotHttp.
// Text with no scheme at all is malformed.
std::expected<Url, UrlFailure> parse_url(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  return finish(handle.get());
}

std::expected<Url, UrlFailure> resolve_url(const Url& base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  if (curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  const std::string owned(reference);
  // Servers put spaces and raw UTF-8 into Location; encode them as a browser would.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::unexpected(UrlFailure{UrlError::kMalformed, {}});
  return finish(handle.get());
}

}  // namespace cairnlight::http
