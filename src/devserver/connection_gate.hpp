// The HTTP server `serve` runs: httplib's parsing, routing and answers behind a gate that holds
// every connection until its request has arrived whole, so that no worker ever waits on a client.
//
// httplib alone gives each connection a worker from accept to close and bounds each read, not
// the request: 64 clients sending a byte now and then, or merely connecting, take every worker.
// Here httplib's accept loop hands each connection to one gate thread (epoll), which
//   - refuses at once (503, closed) a connection over the caps per peer address and in total,
//   - reads the request head and body as they come, without a thread per connection, and
//     closes a connection that has not sent a whole request within the request deadline, or
//     sent nothing of its next request within the idle time (also between kept-alive requests),
//   - passes a connection whose request is complete, with its bytes, to a worker, which runs
//     httplib's request processing over those bytes (reads never reach the socket) and writes
//     the answer; a connection kept alive then goes back to the gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <httplib.h>

#include "platform/socket_io.hpp"

namespace cairnlight::devserver {

struct ConnectionLimits {
  std::size_t workers = 64;
  std::size_t max_connections = 1024;
  std::size_t max_per_address = 32;
  // Peers the per-address cap does not apply to (a proxy carries every player's connections).
  std::function<bool(const std::string& address)> uncapped;
  // From the connection's start, or the end of its last answer, to its next request's first byte.
  std::chrono::milliseconds idle_timeout{5000};
  // From the same moment to the last byte of the request's head and body.
  std::chrono::milliseconds request_timeout{10000};
  std::size_t max_requests_per_connection = 100;
  // Where the gate says what it refused (at most a line a second).
  std::function<void(const std::string& line)> log;
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(ConnectionLimits limits);
  ~GatedServer() override;

  // After binding: httplib's accept queue holds 5 connections, so that a burst of them waited
  // for the client's retries (seconds) before the gate even saw them.
  void widen_accept_queue() { platform::widen_accept_queue(svr_sock_); }

  // After listen_after_bind returned: closes the connections in the gate and waits for the
  // requests in flight.
  void finish();

  struct Connection;

 private:
  // Called on httplib's accepting thread for each new connection.
  bool process_and_close_socket(socket_t sock) override;

  void gate_loop();
  void on_readable(Connection* connection);
  void serve(Connection* connection, std::size_t request_length, bool close_after);
  void back_to_gate(Connection* connection);
  void discard(Connection* connection);
  void note_refusal(const std::string& address);
  std::size_t body_cap() const;

  ConnectionLimits limits_;
  platform::ReadinessPoll poll_;
  std::unique_ptr<httplib::ThreadPool> workers_;

  std::mutex mutex_;                         // guards what follows
  std::unordered_set<Connection*> waiting_;  // in the gate, armed for their next bytes
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t open_ = 0;
  std::size_t refused_since_log_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};

  std::atomic<bool> stopping_{false};
  std::thread gate_;  // last: starts once the rest is set
};

}  // namespace cairnlight::devserver
