// A real PostgreSQL server for one test program: initdb into a fresh directory under the
// system's temporary directory, listening on a Unix socket in that directory only (no TCP), as
// an unprivileged user when the tests run as root, stopped and removed at the end.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace cairnlight::testing {

class PostgresServer {
 public:
  // `bindir` holds initdb, pg_ctl and postgres. Takes a few seconds.
  static std::expected<std::unique_ptr<PostgresServer>, std::string> start(
      const std::filesystem::path& bindir);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A connection URL for `database` on this server.
  std::string url(const std::string& database) const;
  // Creates an empty database and returns its URL.
  std::expected<std::string, std::string> create_database(const std::string& name) const;

 private:
  PostgresServer(std::filesystem::path bindir, std::filesystem::path dir)
      : bindir_(std::move(bindir)), dir_(std::move(dir)) {}
  std::filesystem::path bindir_, dir_;
  bool running_ = false;
};

}  // namespace cairnlight::testing
