// Request URLs: parsed and serialised with libcurl's URL parser, in the form the player sees in
// messages (lower-case scheme and host, default port left out, "/" for an empty path).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cairnlight::http {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses keep their brackets
  int port = 0;        // the effective port, default ports filled in
  std::string text;    // the serialised URL

  // Same scheme, host and port.
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

enum class UrlError {
  kMalformed,  // the text does not parse as a URL
  kNotHttp,    // it parses, but it has no host or its scheme is neither http nor https
};

struct UrlFailure {
  UrlError error;
  std::string text;  // the serialised URL for kNotHttp, empty otherwise
};

// Parses an absolute URL.
std::expected<Url, UrlFailure> parse_url(std::string_view text);

// Resolves a redirect's Location against the URL that answered with it.
std::expected<Url, UrlFailure> resolve_url(const Url& base, std::string_view reference);

}  // namespace cairnlight::http
