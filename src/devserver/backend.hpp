// The reference game backend: one account, one build, bearer tokens kept only as digests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "options.hpp"

namespace httplib {
class Server;
}

namespace cairnlight::devserver {

using Sha256 = std::array<unsigned char, crypto_hash_sha256_BYTES>;

Sha256 sha256(std::string_view bytes);

class Account {
 public:
  // Hashes the password (and wipes the caller's copy); only the hash is kept.
  static std::expected<std::unique_ptr<Account>, std::string> create(
      const std::string& user, const std::optional<std::string>& email, std::string& password);

  bool verify(std::string_view user_or_email, std::string_view password) const;

 private:
  Sha256 user_{};
  std::optional<Sha256> email_;
  std::string password_hash_;
  // Each check takes the interactive memory limit (64 MiB); one at a time bounds the total.
  mutable std::mutex verify_mutex_;
};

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

// The build file, opened once: every download reads the inode that was hashed at start-up,
// even if the path is replaced later.
class BuildArchive {
 public:
  static std::expected<std::unique_ptr<BuildArchive>, std::string> open(const std::string& path);
  ~BuildArchive();
  BuildArchive(const BuildArchive&) = delete;
  BuildArchive& operator=(const BuildArchive&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // RFC 9530 field value: sha-256=:<base64>:
  const std::string& content_digest() const { return content_digest_; }

 private:
  BuildArchive() = default;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string content_digest_;
};

class Backend {
 public:
  static std::expected<std::unique_ptr<Backend>, std::string> create(Options& options);

  // Routes, request log and JSON error bodies.
  void install(httplib::Server& server);

  // Makes downloads in flight end at their next chunk, so that stopping does not wait for them.
  void abort_downloads() { stopping_ = true; }

 private:
  Backend(std::unique_ptr<Account> account, std::unique_ptr<BuildArchive> build,
          std::string version, std::chrono::seconds ttl)
      : account_(std::move(account)),
        build_(std::move(build)),
        version_(std::move(version)),
        tokens_(ttl) {}

  std::unique_ptr<Account> account_;
  std::unique_ptr<BuildArchive> build_;
  std::string version_;
  TokenStore tokens_;
  std::atomic<bool> stopping_{false};
};

}  // namespace cairnlight::devserver
