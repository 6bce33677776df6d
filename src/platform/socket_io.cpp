/*
 * Wraps the Linux socket and epoll calls a connection server needs: waiting for readable sockets,
 * naming both ends, and receiving or sending without waiting inside the call itself. A socket
 * armed in ReadinessPoll is reported once and then stays silent until rearm, with its tag handed
 * back as given. A signal restarts the receive and send paths, but ends ReadinessPoll::wait early.
 */
#include "platform/socket_io.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cairnlight::platform {
namespace {

bool control(int poll_fd, int op, int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = tag;
  return ::epoll_ctl(poll_fd, op, fd, &event) == 0;
}

// An address family other than IPv4 or IPv6 yields empty text and leaves port as it was.
void describe(const sockaddr_storage& address, std::string& text, int& port) {
  char buffer[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    port = ntohs(v6.sin6_port);
  }
  text = buffer;
}

}  // namespace

ReadinessPoll::ReadinessPoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool ReadinessPoll::arm(int fd, void* tag) {
  return control(fd_.get(), EPOLL_CTL_ADD, fd, tag);
}

bool ReadinessPoll::rearm(int fd, void* tag) {
  return control(fd_.get(), EPOLL_CTL_MOD, fd, tag);
}

void ReadinessPoll::forget(int fd) {
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

std::vector<void*> ReadinessPoll::wait(std::chrono::milliseconds timeout) {
  epoll_event events[256];
  // Reports at most 256 sockets per call; on a timeout, error or signal n is 0 or -1 and the
  // result is empty.
  const int n = ::epoll_wait(fd_.get(), events, 256, static_cast<int>(timeout.count()));
  std::vector<void*> tags;
  for (int i = 0; i < n; ++i) tags.push_back(events[i].data.ptr);
  return tags;
}

std::optional<SocketEnds> socket_ends(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  SocketEnds ends;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  describe(address, ends.peer_address, ends.peer_port);
  // getpeername stored the address's real size here, so the full capacity is set again before the
  // next call.
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  describe(address, ends.local_address, ends.local_port);
  return ends;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

long receive_now(int fd, std::span<char> out) {
  while (true) {
    // Gives 0 when the peer has closed its side, and -1 with errno EAGAIN when nothing is waiting.
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool writable_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A socket with an error or hang-up counts as not writable, even though poll reports it.
    if (n >= 0 || errno != EINTR) return n == 1 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
}

// May send only part of bytes, so the caller has to send the rest. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE. The timeout applies to each wait, not to the whole
// call.
long send_within(int fd, std::span<const char> bytes, std::chrono::milliseconds timeout) {
  while (true) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && writable_within(fd, timeout))
      continue;
    return -1;
  }
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void widen_accept_queue(int fd) {
  // Listening again only changes the queue's length.
  ::listen(fd, SOMAXCONN);
}

std::uint64_t raise_open_files_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // Capped by the hard limit: wanted 65536 with a hard limit of 4096 gives 4096.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted
                          ? static_cast<rlim_t>(wanted)
                          : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace cairnlight::platform
