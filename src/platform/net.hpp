// Network checks the platform's interfaces answer and libraries do not.
#pragma once

#include <optional>
#include <string>

namespace cairnlight::platform {

// Why nothing can listen on host:port (TCP), found by trying what a server would do; nothing
// when the address is free.
std::optional<std::string> tcp_bind_problem(const std::string& host, int port);

// Lets a server socket bind while an earlier one's connections sit in TIME-WAIT (SO_REUSEADDR).
void reuse_address(int fd);

}  // namespace cairnlight::platform
