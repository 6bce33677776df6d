// Connected stream sockets for a server that waits on many at once: readiness from epoll,
// reads that never block, writes that wait a bounded time, the peer's address, and the limit
// on open descriptors that bounds how many connections a process can hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace cairnlight::platform {

// One epoll set. Each socket is armed for one readiness report at a time (EPOLLONESHOT): the
// report's taker owns the socket until it arms it again, so no two threads handle one socket.
class ReadinessPoll {
 public:
  ReadinessPoll();
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Reports `fd` once when it has bytes to read or was closed by the peer; `tag` comes back.
  bool arm(int fd, void* tag);
  bool rearm(int fd, void* tag);
  void forget(int fd);
  // Tags of sockets that became ready, waiting up to `timeout`.
  std::vector<void*> wait(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
};

// Numeric address and port of the two ends of a connected socket.
struct SocketEnds {
  std::string peer_address;
  int peer_port = 0;
  std::string local_address;
  int local_port = 0;
};
std::optional<SocketEnds> socket_ends(int fd);

void set_nonblocking(int fd);

// Bytes read without waiting: the count, 0 when the peer closed, -1 when nothing is there now
// (errno EAGAIN) or on an error.
long receive_now(int fd, std::span<char> out);

// Sends what fits within `timeout` of waiting for room: the count (at least 1), or -1 when no
// byte could be sent in that time or the connection failed. Never raises SIGPIPE.
long send_within(int fd, std::span<const char> bytes, std::chrono::milliseconds timeout);

// Whether the socket can take bytes within `timeout`.
bool writable_within(int fd, std::chrono::milliseconds timeout);

// Ends the connection both ways and closes the descriptor.
void close_connection(int fd);

// Lets the listening socket `fd` queue as many connections for accept as the system allows.
void widen_accept_queue(int fd);

// Raises the soft limit on open descriptors towards `wanted` (never above the hard limit);
// the limit in force afterwards.
std::uint64_t raise_open_files_limit(std::uint64_t wanted);

}  // namespace cairnlight::platform
