/*
 * Finds out whether a port can be listened on by resolving the host and really binding a throwaway
 * socket to the results in turn, until one succeeds.
 */
#include "platform/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace cairnlight::platform {

// Tried as a server library would (they only say that they failed).
std::optional<std::string> tcp_bind_problem(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string(::gai_strerror(rc));
  }
  std::string problem;
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      problem = last_system_error_text();
      continue;
    }
    // Must come before bind: without it, a port whose old connections sit in TIME-WAIT would be
    // reported as taken.
    reuse_address(fd.get());
    bool ok = ::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    if (!ok) problem = last_system_error_text();
    // The probe has to let go of the port before the caller is told it is free.
    fd.reset();
    if (ok) {
      ::freeaddrinfo(found);
      return std::nullopt;
    }
  }
  ::freeaddrinfo(found);
  return problem.empty() ? std::string("no usable address") : problem;
}

void reuse_address(int fd) {
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace cairnlight::platform
