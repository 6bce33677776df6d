// Command line of cairnlight-devserver.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cairnlight::devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 lets the system choose; the chosen port is printed
  std::string user;
  std::optional<std::string> email;
  std::string password;  // read from the file or variable, never from the command line itself
  std::string build_path;
  std::string version;
  std::chrono::seconds token_ttl{3600};
};

// Also reads the password from the file or environment variable that the arguments name.
// The error is a one-line message for standard error.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

bool wants_help(const std::vector<std::string>& args);

const char* usage_text();

}  // namespace cairnlight::devserver
