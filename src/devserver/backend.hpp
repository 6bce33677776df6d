// The reference game backend: accounts, signed bearer tokens, and builds.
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
#include "options.hpp"
#include "throttle.hpp"
#include "tokens.hpp"

namespace httplib {
class Server;
}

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

 private:
  static std::unexpected<ServeFailure> no_store() {
    return std::unexpected(ServeFailure{404, "not found", "no chunk store"});
  }
};

// One line on standard error, whole even when several threads log at once.
void log_line(const std::string& line);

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
          const TokenKey& key, const ServeOptions& options)
      : accounts_(std::move(accounts)),
        catalog_(std::move(catalog)),
        dummy_hash_(std::move(dummy_hash)),
        download_base_(options.download_base),
        tokens_(key),
        token_ttl_(options.token_ttl) {}

  bool verify(const std::string& name, const std::string& password);

  AccountSource accounts_;
  std::unique_ptr<Catalog> catalog_;
  // Checked for unknown names, so that timing does not tell which names exist.
  std::string dummy_hash_;
  std::optional<std::string> download_base_;
  TokenSigner tokens_;
  SignInThrottle throttle_;
  std::chrono::seconds token_ttl_;
  // Each check takes the interactive memory limit (64 MiB); one at a time bounds the total.
  std::mutex verify_mutex_;
  std::atomic<bool> stopping_{false};
};

}  // namespace cairnlight::devserver
