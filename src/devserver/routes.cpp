// The HTTP side of the backend: sign-in, latest version and download, the limits every request
// gets, the JSON error bodies and the request log.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "chunks/statement.hpp"
#include "platform/ascii.hpp"
#include "platform/regular_file.hpp"
#include "ranges.hpp"

namespace cairnlight::devserver {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxLoginBody = 64 * 1024;
constexpr std::size_t kDownloadChunk = 64 * 1024;
constexpr std::chrono::hours kRefreshTtl{30 * 24};

// A family is kept while any token of it can still be valid.
std::int64_t family_end_ms(std::chrono::system_clock::time_point now,
                           std::chrono::seconds access_ttl) {
  auto end = now + std::max<std::chrono::seconds>(kRefreshTtl, access_ttl);
  return std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count();
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"error", message}});
}

void send_failure(httplib::Response& res, const ServeFailure& failure) {
  log_line(failure.detail);
  send_error(res, failure.status, failure.message);
}

// Sign-in and refresh take a small JSON object; nothing else takes a body. Nothing when the
// answer is already set.
std::optional<Json> read_json_body(httplib::Response& res,
                                   const httplib::ContentReader& content_reader) {
  std::string text;
  bool too_large = false;
  bool complete = content_reader([&](const char* data, std::size_t length) {
    if (text.size() + length > kMaxLoginBody) {
      too_large = true;
      return false;
    }
    text.append(data, length);
    return true;
  });
  // httplib marks a declared length above the limit with 413 and delivers nothing.
  if (too_large || res.status == 413) {
    res.set_header("Connection", "close");
    send_error(res, 413, "payload too large");
    return std::nullopt;
  }
  if (!complete) {
    res.set_header("Connection", "close");
    send_error(res, 400, "incomplete body");
    return std::nullopt;
  }
  Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  sodium_memzero(text.data(), text.size());
  if (body.is_discarded()) {
    send_error(res, 400, "malformed JSON");
    return std::nullopt;
  }
  return body;
}

// The database failed: the reason goes to the log, not to the client.
void send_store_failure(httplib::Response& res, const std::string& why) {
  log_line(why);
  send_error(res, 500, "internal server error");
}

// Sends a file of the chunk store whole; the store's files are named by their content (the
// index by the latest version), so a client checks them against the hashes it holds.
void send_store_file(httplib::Response& res, const OpenStoreFile& open, const char* type,
                     const std::atomic<bool>& stopping) {
  auto file = open.file;
  res.set_content_provider(
      open.size, type,
      [file, &stopping](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (stopping) return false;
        char chunk[kDownloadChunk];
        auto n = platform::read_at(file->get(), offset,
                                   std::span(chunk, std::min(length, sizeof chunk)));
        if (!n || *n == 0) return false;
        return sink.write(chunk, *n);
      });
}

// The token after "Bearer " in the only Authorization header, if there is exactly one.
std::optional<std::string_view> bearer_token(const httplib::Request& req) {
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  auto it = req.headers.find("Authorization");
  std::string_view value = it->second;
  constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return std::nullopt;
  if (platform::ascii_lower(value.substr(0, scheme.size())) != scheme) return std::nullopt;
  return value.substr(scheme.size());
}

// Builds are published for this platform only.
constexpr std::string_view kPlatform = "linux";

const char* error_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "payload too large";
    case 414:
      return "URI too long";
    case 416:
      return "range not satisfiable";
    case 429:
      return "too many requests";
    default:
      return status >= 500 ? "internal server error" : "request failed";
  }
}

// The user a request is known to come from, for its log line: set by the routes and read by the
// logger, which httplib runs on the same worker thread right after them.
thread_local std::string request_user;

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Request paths come from the client: keep the log one line of printable ASCII.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  if (text.size() > 200) out += "...";
  return out;
}

// RFC 9530 field value: sha-256=:<base64>:
std::string content_digest(const std::string& sha256_hex) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  sodium_hex2bin(digest, sizeof digest, sha256_hex.data(), sha256_hex.size(), nullptr, nullptr,
                 nullptr);
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("sha-256=:") + b64 + ":";
}

// A version as one URL path segment: everything but unreserved characters percent-encoded.
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::string Backend::client_address(const httplib::Request& req) const {
  if (proxies_.empty()) return req.remote_addr;
  std::vector<std::string> forwarded;
  auto [first, last] = req.headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) forwarded.push_back(it->second);
  return proxies_.client_address(req.remote_addr, forwarded);
}

std::expected<std::pair<std::string, std::string>, std::string> Backend::sign_in(
    const Account& account) {
  TokenClaims claims{account.name, account.generation, new_family_id(), 0};
  auto started = store_->start_family(claims.family, account.name, account.generation,
                                      family_end_ms(std::chrono::system_clock::now(), token_ttl_));
  if (!started) return std::unexpected(started.error());
  return std::pair{tokens_.issue(claims, TokenKind::kAccess, token_ttl_),
                   tokens_.issue(claims, TokenKind::kRefresh, kRefreshTtl)};
}

void Backend::install(httplib::Server& server) {
  // Bodies that come with a Content-Length are refused above this before they are read.
  server.set_payload_max_length(kMaxLoginBody);

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    request_user.clear();
    // httplib would cut every answer to the requested range by itself, without 416 or
    // If-Range; the download route reads the Range header on its own instead.
    const_cast<httplib::Request&>(req).ranges.clear();
    // httplib reads a chunked body whole, with no limit: only sign-in takes a body, and it
    // counts what it reads.
    if (req.has_header("Transfer-Encoding") &&
        !(req.method == "POST" && (req.path == "/auth/login" || req.path == "/auth/refresh"))) {
      res.set_header("Connection", "close");
      send_error(res, 413, "payload too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& content_reader) {
    auto body = read_json_body(res, content_reader);
    if (!body) return;
    auto name = body->is_object() ? body->find("usernameOrEmail") : body->end();
    auto password = body->is_object() ? body->find("password") : body->end();
    if (name == body->end() || password == body->end() || !name->is_string() ||
        !password->is_string()) {
      return send_error(res, 400, "usernameOrEmail and password must be strings");
    }
    const std::string& name_text = name->get_ref<const std::string&>();
    const std::string address = client_address(req);
    // Counted before the password is checked, so concurrent guesses all meet the count;
    // a paused guesser costs no hashing either.
    auto wait = throttle_.begin(name_text, address);
    if (!wait) return send_store_failure(res, wait.error());
    if (*wait) {
      res.set_header("Retry-After", std::to_string((*wait)->count()));
      return send_error(res, 429, "too many failed sign-ins; try again later");
    }
    auto account = verify(name_text, password->get_ref<const std::string&>());
    throttle_.forget_old();
    if (!account) return send_store_failure(res, account.error());
    if (!*account) return send_error(res, 401, "invalid credentials");
    if (auto settled = throttle_.succeeded(name_text, address); !settled) {
      log_line(settled.error());
    }
    auto pair = sign_in(**account);
    if (!pair) return send_store_failure(res, pair.error());
    request_user = (*account)->name;
    send_json(res, 200, Json{{"access", pair->first}, {"refresh", pair->second}});
  });

  // A refresh token for a new pair. Each is taken once: the family moves on to the new one, and
  // one that comes back ends the whole family (whoever holds a copy is not the player alone).
  server.Post("/auth/refresh", [this](const httplib::Request&, httplib::Response& res,
                                      const httplib::ContentReader& content_reader) {
    auto body = read_json_body(res, content_reader);
    if (!body) return;
    auto token = body->is_object() ? body->find("refresh") : body->end();
    if (token == body->end() || !token->is_string()) {
      return send_error(res, 400, "refresh must be a string");
    }
    auto claims = tokens_.verify(token->get_ref<const std::string&>(), TokenKind::kRefresh);
    if (!claims) return send_error(res, 401, "invalid or expired token");
    const auto now = std::chrono::system_clock::now();
    auto rotated = store_->rotate_family(claims->family, claims->user, claims->generation,
                                         claims->serial, family_end_ms(now, token_ttl_));
    if (!rotated) return send_store_failure(res, rotated.error());
    if (*rotated == Rotation::kReused) {
      log_line("a used refresh token of " + printable(claims->user) +
               " came back: its sign-in is ended");
    }
    if (*rotated != Rotation::kRotated) return send_error(res, 401, "invalid or expired token");
    request_user = claims->user;
    TokenClaims next = *claims;
    next.serial += 1;
    send_json(res, 200,
              Json{{"access", tokens_.issue(next, TokenKind::kAccess, token_ttl_)},
                   {"refresh", tokens_.issue(next, TokenKind::kRefresh, kRefreshTtl)}});
  });

  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    std::optional<TokenClaims> claims;
    if (token) claims = tokens_.verify(*token, TokenKind::kAccess);
    // A removed account's tokens stop at once, and so do those issued before its password
    // changed or its sign-in was ended.
    if (claims) {
      auto allowed = store_->access_allowed(claims->user, claims->generation, claims->family);
      if (!allowed) {
        send_store_failure(res, allowed.error());
        return false;
      }
      if (!*allowed) claims.reset();
    }
    if (claims) {
      request_user = std::move(claims->user);
      return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "invalid or expired token");
    return false;
  };

  server.Get("/client/latest",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               // The version with the size and digest of the archive it names, read together: a
               // launcher checks what it installs against them, so that a build rolled back and
               // forward meanwhile, or served stale under another name, is never recorded as it.
               // `index` tells it, without a request of its own, that it may fetch only what
               // changed.
               if (auto build = catalog_->open_latest()) {
                 return send_json(res, 200,
                                  Json{{"version", build->version},
                                       {"builds",
                                        {{kPlatform,
                                          {{"size", build->size},
                                           {"sha256", build->sha256_hex},
                                           {"index", catalog_->has_index(build->version)}}}}}});
               }
               auto version = catalog_->latest_version();
               if (!version) return send_failure(res, version.error());
               Json answer{{"version", *version}};
               answer["builds"][kPlatform]["index"] = catalog_->has_index(*version);
               send_json(res, 200, answer);
             });

  server.Get("/client/download", [this, authorized](const httplib::Request& req,
                                                    httplib::Response& res) {
    if (!authorized(req, res)) return;
    if (req.get_param_value_count("platform") != 1 ||
        req.get_param_value("platform") != kPlatform) {
      return send_error(res, 404, "unknown platform");
    }
    if (download_base_) {
      auto version = catalog_->latest_version();
      if (!version) return send_failure(res, version.error());
      res.status = 302;
      res.set_header("Location", *download_base_ + "/" + path_segment(*version) + "/linux.zip");
      return;
    }
    auto build = catalog_->open_latest();
    if (!build) return send_failure(res, build.error());

    std::string etag = "\"" + build->sha256_hex + "\"";
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");
    ByteRange range{0, build->size - 1};
    if (req.has_header("Range") && req.get_header_value_count("Range") == 1) {
      // If-Range names the representation the client holds a part of; any other answers whole.
      bool same = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
      auto parsed = same ? parse_range(req.get_header_value("Range"), build->size) : std::nullopt;
      if (parsed && !*parsed) {
        res.set_header("Content-Range", "bytes */" + std::to_string(build->size));
        return send_error(res, 416, "range not satisfiable");
      }
      if (parsed) {
        range = **parsed;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(build->size));
      }
    }
    // A part carries only some of the content, which the digest does not describe.
    if (res.status != 206) res.set_header("Content-Digest", content_digest(build->sha256_hex));

    auto file = build->file;
    std::uint64_t start = range.first;
    res.set_content_provider(
        range.last - range.first + 1, "application/zip",
        [this, file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (stopping_) return false;
          char chunk[kDownloadChunk];
          auto n = platform::read_at(file->get(), start + offset,
                                     std::span(chunk, std::min(length, sizeof chunk)));
          // A file cut short on disk ends the transfer short rather than padding it.
          if (!n || *n == 0) return false;
          return sink.write(chunk, *n);
        });
  });

  // The chunk store, when this server hands out the builds itself: the index beside the
  // download's URL, the chunks at "../chunks/..." from it (chunks/store.hpp). Behind a download
  // base the static host serves both.
  server.Get("/client/download.index",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               if (download_base_) return send_error(res, 404, "not found");
               auto index = catalog_->open_latest_index();
               if (!index) return send_failure(res, index.error());
               send_store_file(res, *index, "application/zstd", stopping_);
             });
  // The latest build's signed statement and signature, beside the download's URL as the index
  // is (chunks/statement.hpp).
  for (std::string_view suffix : {chunks::kStatementSuffix, chunks::kSignatureSuffix}) {
    server.Get("/client/download" + std::string(suffix),
               [this, authorized, suffix](const httplib::Request& req, httplib::Response& res) {
                 if (!authorized(req, res)) return;
                 if (download_base_) return send_error(res, 404, "not found");
                 auto file = catalog_->open_latest_statement_file(suffix);
                 if (!file) return send_failure(res, file.error());
                 send_store_file(res, *file, "text/plain", stopping_);
               });
  }
  server.Get(R"(/chunks/([0-9a-f]{4})/([0-9a-f]{64})\.zst)",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               if (download_base_) return send_error(res, 404, "not found");
               // The file's name comes from the parsed hash, never from the request's text.
               const std::string prefix = req.matches[1], hex = req.matches[2];
               auto hash = platform::sha256_from_hex(hex);
               if (!hash || !hex.starts_with(prefix)) return send_error(res, 404, "not found");
               auto chunk = catalog_->open_chunk(*hash);
               if (!chunk) return send_failure(res, chunk.error());
               send_store_file(res, *chunk, "application/zstd", stopping_);
             });

  // Statuses that httplib produces itself (unknown path, oversized body) get a JSON body too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        using Outcome = httplib::Server::HandlerResponse;
        if (!res.body.empty() || res.content_provider_) return Outcome::Unhandled;
        send_error(res, res.status, error_text(res.status));
        return Outcome::Handled;
      }));

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "internal server error");
      });

  // Time, client, method, path, status, bytes and the signed-in user. Tokens travel in headers
  // and passwords in bodies, and neither is ever logged; of the query only the one known
  // parameter is, so nothing a client puts there reaches the log.
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string line = utc_timestamp() + " " + printable(client_address(req)) + " " +
                       printable(req.method) + " " + printable(req.path);
    if (req.get_param_value("platform") == kPlatform) line += "?platform=linux";
    std::size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
    line += " " + std::to_string(res.status) + " " + std::to_string(bytes) + " ";
    line += request_user.empty() ? std::string("-") : printable(request_user);
    request_user.clear();
    log_line(line);
  });
}

}  // namespace cairnlight::devserver
