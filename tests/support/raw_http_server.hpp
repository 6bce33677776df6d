// A real HTTP/1.1 server on 127.0.0.1 (random port) for the client tests. Each connection is
// handed to the test's script, which reads the request and writes whatever raw bytes it wants:
// any status line, headers in any form, a body in pieces, or nothing at all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cairnlight::testing {

class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}

  // The next request: head and (per its content-length) body, byte for byte. Empty when the
  // peer closed first.
  std::string read_request();
  void send(std::string_view bytes);
  // Sends the bytes one at a time, so the client sees every split.
  void send_byte_by_byte(std::string_view bytes);
  void pause(std::chrono::milliseconds delay);
  // Stays silent until the client hangs up (or the limit passes).
  void wait_for_close(std::chrono::milliseconds limit);

 private:
  int fd_;
  std::string buffered_;
};

// Everything a request carried, split for assertions.
struct RecordedRequest {
  std::string raw;
  std::string request_line;
  std::string path;  // request target
  std::string body;
  // The header value, or "" when absent.
  std::string header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const;
};
RecordedRequest parse_recorded(const std::string& raw);

class RawHttpServer {
 public:
  // The script runs on its own thread for each accepted connection; returning closes it.
  using Script = std::function<void(RawConnection&, const RecordedRequest&)>;

  // `read_first` false: the script runs at once, before anything is read (for peers that do not
  // speak HTTP first).
  explicit RawHttpServer(Script script, bool read_first = true);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

 private:
  void accept_loop();

  Script script_;
  bool read_first_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::set<int> open_;  // connections not yet closed: shut down when the server goes
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

}  // namespace cairnlight::testing
