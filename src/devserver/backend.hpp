// The reference game backend: accounts, bearer tokens kept only as digests, and builds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "options.hpp"
#include "store.hpp"

namespace httplib {
class Server;
}

namespace cairnlight::devserver {

using Sha256 = std::array<unsigned char, crypto_hash_sha256_BYTES>;

Sha256 sha256(std::string_view bytes);

class TokenStore {
 public:
  explicit TokenStore(std::chrono::seconds ttl) : ttl_(ttl) {}

  // A fresh 32-byte random token as lower-case hex; only its digest and expiry are stored.
  std::string issue_access();
  static std::string random_token();
  bool accepts(std::string_view token) const;

 private:
  struct Entry {
    Sha256 digest;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::seconds ttl_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Where the latest version and its build come from.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual std::expected<std::string, ServeFailure> latest_version() = 0;
  virtual std::expected<OpenBuild, ServeFailure> open_latest() = 0;
};

class Backend {
 public:
  static std::expected<std::unique_ptr<Backend>, std::string> create(ServeOptions& options);

  // Routes, limits, request log and JSON error bodies.
  void install(httplib::Server& server);

  // Makes downloads in flight end at their next chunk, so that stopping does not wait for them.
  void abort_downloads() { stopping_ = true; }

 private:
  using AccountSource = std::function<std::expected<AccountBook, std::string>()>;

  Backend(AccountSource accounts, std::unique_ptr<Catalog> catalog, std::string dummy_hash,
          const ServeOptions& options)
      : accounts_(std::move(accounts)),
        catalog_(std::move(catalog)),
        dummy_hash_(std::move(dummy_hash)),
        download_base_(options.download_base),
        tokens_(options.token_ttl) {}

  bool verify(const std::string& name, const std::string& password);

  AccountSource accounts_;
  std::unique_ptr<Catalog> catalog_;
  // Checked for unknown names, so that timing does not tell which names exist.
  std::string dummy_hash_;
  std::optional<std::string> download_base_;
  TokenStore tokens_;
  // Each check takes the interactive memory limit (64 MiB); one at a time bounds the total.
  std::mutex verify_mutex_;
  std::atomic<bool> stopping_{false};
};

}  // namespace cairnlight::devserver
