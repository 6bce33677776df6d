// Command line of cairnlight-devserver: `add-user`, `publish`, `serve`, the account and build
// listings, `remove-user`, `rollback`, `prune`, `keygen`, and the one-account
// form without a subcommand.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cairnlight::devserver {

// `--database` and `--accounts` as a command gives them; at least one is set.
struct AccountsLocation {
  std::optional<std::string> database;       // postgresql:// URL or SQLite file
  std::optional<std::string> accounts_file;  // JSON accounts file, taken over into the database
};

struct AddUserOptions {
  AccountsLocation accounts;
  std::string name;
};

struct ListUsersOptions {
  AccountsLocation accounts;
};

struct RemoveUserOptions {
  AccountsLocation accounts;
  std::string name;
};

struct ListBuildsOptions {
  std::string builds_dir;
};

struct RollbackOptions {
  std::string builds_dir;
  std::string version;
  std::optional<std::string> signing_key_path;  // signs the old build anew under a higher number
};

struct PruneOptions {
  std::string builds_dir;
  std::size_t keep = 0;
};

struct PublishOptions {
  std::string builds_dir;
  std::string version;
  std::string archive_path;
  std::optional<std::string> signing_key_path;  // without it the build is published unsigned
};

struct KeygenOptions {
  std::string out_path;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 lets the system choose; the chosen port is printed
  std::chrono::seconds token_ttl{3600};
  std::optional<std::string> download_base;  // redirect downloads there instead of streaming
  // The key tokens are signed with; without it a random one that dies with the process.
  std::optional<std::string> token_key_path;
  // Connections open at once, in all and from one client address; the excess is refused.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 32;

  // Proxies whose X-Forwarded-For names the client (addresses or CIDR ranges).
  std::vector<std::string> trusted_proxies;

  // Staging form: the accounts' database and the builds directory, both read per request.
  AccountsLocation accounts;
  std::string builds_dir;

  // One-account form: the account and the build are fixed at start-up.
  std::string user;
  std::optional<std::string> email;
  std::string password;  // read from the file or variable, never from the command line itself
  std::string build_path;
  std::string version;

  bool staging() const { return !builds_dir.empty(); }
};

using Command =
    std::variant<AddUserOptions, PublishOptions, ServeOptions, ListUsersOptions, RemoveUserOptions,
                 ListBuildsOptions, RollbackOptions, PruneOptions, KeygenOptions>;

// Also reads the password of the one-account form from the file or variable it names.
// The error is a one-line message for standard error.
std::expected<Command, std::string> parse_command(const std::vector<std::string>& args);

bool wants_help(const std::vector<std::string>& args);

const char* usage_text();

// Names, passwords and versions travel in JSON, which carries only UTF-8 text.
bool is_utf8(std::string_view s);

}  // namespace cairnlight::devserver
