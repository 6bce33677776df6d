#include "backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace cairnlight::devserver {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxLoginBody = 64 * 1024;
constexpr std::size_t kDownloadChunk = 64 * 1024;

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const char* message) {
  send_json(res, status, Json{{"error", message}});
}

// The token after "Bearer " in the only Authorization header, if there is exactly one.
std::optional<std::string_view> bearer_token(const httplib::Request& req) {
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  auto it = req.headers.find("Authorization");
  std::string_view value = it->second;
  constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  }
  return value.substr(scheme.size());
}

bool is_known_platform(const std::string& name) {
  return name == "linux" || name == "macos" || name == "windows";
}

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
    default:
      return status >= 500 ? "internal server error" : "request failed";
  }
}

// Request paths come from the client: keep the log one line of printable ASCII.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  if (text.size() > 200) out += "...";
  return out;
}

std::string bytes_to_hex(const unsigned char* bytes, std::size_t n) {
  std::string hex(n * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, n);
  hex.pop_back();
  return hex;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

// ---- Account ----

std::expected<std::unique_ptr<Account>, std::string> Account::create(
    const std::string& user, const std::optional<std::string>& email, std::string& password) {
  auto account = std::unique_ptr<Account>(new Account());
  account->user_ = sha256(user);
  if (email) account->email_ = sha256(*email);
  char hash[crypto_pwhash_STRBYTES];
  int rc =
      crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE);
  sodium_memzero(password.data(), password.size());
  password.clear();
  if (rc != 0) return std::unexpected(std::string("cannot hash the password (out of memory)"));
  account->password_hash_ = hash;
  return account;
}

bool Account::verify(std::string_view user_or_email, std::string_view password) const {
  // The password is checked even for an unknown name, so timing does not reveal the name.
  bool password_ok;
  {
    std::lock_guard lock(verify_mutex_);
    password_ok =
        crypto_pwhash_str_verify(password_hash_.c_str(), password.data(), password.size()) == 0;
  }
  Sha256 given = sha256(user_or_email);
  bool name_ok = sodium_memcmp(given.data(), user_.data(), given.size()) == 0;
  if (email_) name_ok |= sodium_memcmp(given.data(), email_->data(), given.size()) == 0;
  return password_ok && name_ok;
}

// ---- TokenStore ----

std::string TokenStore::random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return bytes_to_hex(bytes, sizeof bytes);
}

std::string TokenStore::issue_access() {
  std::string token = random_token();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
  entries_.push_back({sha256(token), now + ttl_});
  return token;
}

bool TokenStore::accepts(std::string_view token) const {
  Sha256 given = sha256(token);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  bool found = false;
  for (const Entry& e : entries_) {
    bool same = sodium_memcmp(given.data(), e.digest.data(), given.size()) == 0;
    found |= same && e.expires > now;
  }
  return found;
}

// ---- BuildArchive ----

std::expected<std::unique_ptr<BuildArchive>, std::string> BuildArchive::open(
    const std::string& path) {
  auto fail = [&](const std::string& what) {
    return std::unexpected("cannot " + what + " build " + path + ": " + std::strerror(errno));
  };
  auto build = std::unique_ptr<BuildArchive>(new BuildArchive());
  build->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (build->fd_ < 0) return fail("open");
  struct stat st {};
  if (::fstat(build->fd_, &st) != 0) return fail("inspect");
  if (!S_ISREG(st.st_mode)) return std::unexpected("build " + path + " is not a regular file");
  if (st.st_size == 0) return std::unexpected("build " + path + " is empty");
  build->size_ = static_cast<std::uint64_t>(st.st_size);

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(build->fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != build->size_) {
    return std::unexpected("build " + path + " changed size while it was being read");
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  build->content_digest_ = std::string("sha-256=:") + b64 + ":";
  return build;
}

BuildArchive::~BuildArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Backend ----

std::expected<std::unique_ptr<Backend>, std::string> Backend::create(Options& options) {
  auto build = BuildArchive::open(options.build_path);
  if (!build) return std::unexpected(build.error());
  auto account = Account::create(options.user, options.email, options.password);
  if (!account) return std::unexpected(account.error());
  return std::unique_ptr<Backend>(
      new Backend(std::move(*account), std::move(*build), options.version, options.token_ttl));
}

void Backend::install(httplib::Server& server) {
  server.set_payload_max_length(kMaxLoginBody);
  // An idle kept-alive connection holds up stopping for this long.
  server.set_keep_alive_timeout(1);

  server.Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return send_error(res, 400, "malformed JSON");
    auto name = body.is_object() ? body.find("usernameOrEmail") : body.end();
    auto password = body.is_object() ? body.find("password") : body.end();
    if (name == body.end() || password == body.end() || !name->is_string() ||
        !password->is_string()) {
      return send_error(res, 400, "usernameOrEmail and password must be strings");
    }
    if (!account_->verify(name->get_ref<const std::string&>(),
                          password->get_ref<const std::string&>())) {
      return send_error(res, 401, "invalid credentials");
    }
    // Nothing here renews tokens, so the refresh token is handed out but not kept.
    send_json(res, 200,
              Json{{"access", tokens_.issue_access()}, {"refresh", TokenStore::random_token()}});
  });

  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    if (token && tokens_.accepts(*token)) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "invalid or expired token");
    return false;
  };

  server.Get("/client/latest",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               send_json(res, 200, Json{{"version", version_}});
             });

  server.Get(
      "/client/download", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        if (req.get_param_value_count("platform") != 1 ||
            !is_known_platform(req.get_param_value("platform"))) {
          return send_error(res, 404, "unknown platform");
        }
        // A range answer carries only part of the content, which the digest does not
        // describe.
        if (!req.has_header("Range")) {
          res.set_header("Content-Digest", build_->content_digest());
        }
        int fd = build_->fd();
        res.set_content_provider(
            build_->size(), "application/zip",
            [this, fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              if (stopping_) return false;
              char chunk[kDownloadChunk];
              ssize_t n;
              do {
                n = ::pread(fd, chunk, std::min(length, sizeof chunk), static_cast<off_t>(offset));
              } while (n < 0 && errno == EINTR);
              // A build truncated on disk after start-up ends the transfer short.
              if (n <= 0) return false;
              return sink.write(chunk, static_cast<std::size_t>(n));
            });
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

  // Method, path and status only: tokens travel in headers and passwords in bodies, and
  // neither is ever logged.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    static std::mutex log_mutex;
    std::string line = printable(req.method) + " " + printable(req.path);
    if (auto platform = req.get_param_value("platform"); is_known_platform(platform)) {
      line += "?platform=" + platform;
    }
    line += " " + std::to_string(res.status) + "\n";
    std::lock_guard lock(log_mutex);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace cairnlight::devserver
