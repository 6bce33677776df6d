// The reference game backend: accounts, signed bearer tokens, refresh families, and builds.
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

#include "accounts.hpp"
#include "builds.hpp"
#include "client_address.hpp"
#include "log.hpp"
#include "options.hpp"
#include "store.hpp"
#include "throttle.hpp"
#include "tokens.hpp"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace cairnlight::devserver {

// Where the latest version and its build come from.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual std::expected<std::string, ServeFailure> latest_version() = 0;
  virtual std::expected<OpenBuild, ServeFailure> open_latest() = 0;
  // The latest build's chunk index and the chunk store's files; a catalog without a store
  // answers 404.
  virtual std::expected<OpenStoreFile, ServeFailure> open_latest_index() { return no_store(); }
  virtual std::expected<OpenStoreFile, ServeFailure> open_chunk(const platform::Sha256Digest&) {
    return no_store();
  }
  // The latest build's signed statement or its signature (`suffix` as chunks/statement.hpp
  // names them); 404 when it is unsigned.
  virtual std::expected<OpenStoreFile, ServeFailure> open_latest_statement_file(std::string_view) {
    return std::unexpected(ServeFailure{404, "not found", "build not signed"});
  }
  // Whether the version's build has a chunk index to offer.
  virtual bool has_index(const std::string& /*version*/) { return false; }

 private:
  static std::unexpected<ServeFailure> no_store() {
    return std::unexpected(ServeFailure{404, "not found", "no chunk store"});
  }
};

class Backend {
 public:
  static std::expected<std::unique_ptr<Backend>, std::string> create(ServeOptions& options);

  // Routes, limits, request log and JSON error bodies.
  void install(httplib::Server& server);

  // Makes downloads in flight end at their next chunk, so that stopping does not wait for them.
  void abort_downloads() { stopping_ = true; }

 private:
  Backend(std::unique_ptr<Store> store, std::unique_ptr<Catalog> catalog, std::string dummy_hash,
          const TokenKey& key, TrustedProxies proxies, const ServeOptions& options)
      : store_(std::move(store)),
        catalog_(std::move(catalog)),
        dummy_hash_(std::move(dummy_hash)),
        download_base_(options.download_base),
        tokens_(key),
        throttle_(*store_),
        proxies_(std::move(proxies)),
        token_ttl_(options.token_ttl) {}

  // The account when the password is right for it.
  std::expected<std::optional<Account>, std::string> verify(const std::string& name,
                                                            const std::string& password);
  // A new refresh family for the account and its first pair of tokens.
  std::expected<std::pair<std::string, std::string>, std::string> sign_in(const Account& account);
  std::string client_address(const httplib::Request& req) const;

  std::unique_ptr<Store> store_;
  std::unique_ptr<Catalog> catalog_;
  // Checked for unknown names, so that timing does not tell which names exist.
  std::string dummy_hash_;
  std::optional<std::string> download_base_;
  TokenSigner tokens_;
  SignInThrottle throttle_;
  TrustedProxies proxies_;
  std::chrono::seconds token_ttl_;
  // Each check takes the interactive memory limit (64 MiB); one at a time bounds the total.
  std::mutex verify_mutex_;
  std::atomic<bool> stopping_{false};
};

}  // namespace cairnlight::devserver
