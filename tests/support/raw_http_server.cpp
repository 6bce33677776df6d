/*
 * Answers HTTP connections on a loopback port with whatever bytes a test's script sends. One
 * thread accepts; each connection then gets its own thread, which normally reads and records the
 * first request before handing the connection to the script. Later requests are read by the script
 * itself and are not recorded. A mutex guards the open sockets, the connection threads and the
 * recorded requests, and destruction waits for every script to return.
 */
#include "raw_http_server.hpp"

#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cairnlight::testing {

namespace {

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Already listening on return, so a client may connect before anyone accepts; it waits in the
// backlog.
int listening_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// Returns one request and keeps surplus bytes for the next call: with a head of 80 bytes, a
// content-length of 5 and 100 bytes buffered, it returns 85 and keeps 15. Empty means the
// connection ended before a whole head arrived.
std::string RawConnection::read_request() {
  char chunk[4096];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  head_end += 4;
  const RecordedRequest head = parse_recorded(buffered_.substr(0, head_end));
  const std::size_t body_length =
      head.has_header("content-length") ? std::stoul(head.header("content-length")) : 0;
  // If the client stops early, the request is returned with the part of the body that came.
  while (buffered_.size() < head_end + body_length)
    if (!fill()) break;
  std::string request = buffered_.substr(0, head_end + body_length);
  buffered_.erase(0, request.size());
  return request;
}

// The system may take only part of the bytes, hence the loop. MSG_NOSIGNAL keeps a client that
// hung up from killing the test process with SIGPIPE; the rest is then dropped silently.
void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::send_byte_by_byte(std::string_view bytes) {
  // Without TCP_NODELAY the kernel could gather the single bytes into larger segments.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) send(std::string_view(&c, 1));
}

void RawConnection::pause(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
}

// Discards what still arrives. Returns alike on close, error or timeout; the short poll lets the
// deadline be checked.
void RawConnection::wait_for_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) > 0 && ::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
  }
}

// `lower_name` must be lower case already. The first match wins, and a missing header looks like
// an empty one; has_header tells them apart.
std::string RecordedRequest::header(std::string_view lower_name) const {
  std::size_t pos = raw.find("\r\n");
  const std::size_t head_end = raw.find("\r\n\r\n");
  while (pos != std::string::npos && pos < head_end) {
    const std::size_t start = pos + 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string line = raw.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == lower_name) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    pos = end;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view lower_name) const {
  const std::size_t head_end = raw.find("\r\n\r\n");
  // The leading line break and the colon make the whole name match: "length" is not found in
  // "content-length".
  return lower(raw.substr(0, head_end)).find("\r\n" + std::string(lower_name) + ":") !=
         std::string::npos;
}

RecordedRequest parse_recorded(const std::string& raw) {
  RecordedRequest request;
  request.raw = raw;
  request.request_line = raw.substr(0, raw.find("\r\n"));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
  // Without two spaces it stays empty.
  const std::size_t first = request.request_line.find(' ');
  const std::size_t second = request.request_line.find(' ', first + 1);
  if (first != std::string::npos && second != std::string::npos)
    request.path = request.request_line.substr(first + 1, second - first - 1);
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) request.body = raw.substr(head_end + 4);
  return request;
}

RawHttpServer::RawHttpServer(Script script, bool read_first)
    : script_(std::move(script)), read_first_(read_first) {
  listen_fd_ = listening_socket(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // Joined first, so that no connection is added after the list is taken below.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
    // A client may keep an idle connection for later (the launcher's connection cache does): its
    // script, waiting for a next request, ends now.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since each thread needs it to close its connection.
  for (std::thread& t : connections) t.join();
}

std::vector<RecordedRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The timeout lets the loop notice `stopping_` when no client comes.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_.insert(fd);
    connections_.emplace_back([this, fd] {
      RawConnection connection(fd);
      const auto close_connection = [&] {
        std::lock_guard inner(mutex_);
        // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
        // already reused.
        open_.erase(fd);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      };
      if (!read_first_) {
        script_(connection, RecordedRequest{});
        close_connection();
        return;
      }
      std::string raw = connection.read_request();
      if (!raw.empty()) {
        RecordedRequest request = parse_recorded(raw);
        {
          std::lock_guard inner(mutex_);
          // Recorded before the script runs, so a test holding the answer finds its request in
          // requests().
          requests_.push_back(request);
        }
        script_(connection, request);
      }
      close_connection();
    });
  }
}

// The port was free a moment ago and nothing listens on it now, but nothing reserves it either.
int closed_port() {
  int port = 0;
  const int fd = listening_socket(port);
  ::close(fd);
  return port;
}

}  // namespace cairnlight::testing
