#include "connection_gate.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace cairnlight::devserver {

using Clock = std::chrono::steady_clock;

struct GatedServer::Connection {
  int fd = -1;
  platform::SocketEnds ends;
  std::string buffer;         // received and not yet answered
  Clock::time_point started;  // of the wait for the next request
  std::size_t served = 0;
  bool continue_sent = false;
};

namespace {

// A request head longer than this is not waited for further (httplib refuses it).
constexpr std::size_t kMaxHead = 16 * 1024;
// Bodies are read whole before a worker sees them; larger ones are refused by the routes.
constexpr std::size_t kMaxBody = 1 << 20;
// Room for chunk-size lines and trailers around a chunked body of the largest size accepted.
constexpr std::size_t kChunkFraming = 4 * 1024;
// How often deadlines are checked, and how long the gate waits before it looks at stopping.
constexpr auto kTick = std::chrono::milliseconds(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 32\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";

enum class Framing {
  kIncomplete,  // more bytes are needed
  kComplete,    // the request is `length` bytes; more may follow on a kept-alive connection
  kUnframed,    // not waited for further (too large, malformed): answered, then closed
};

struct Frame {
  Framing framing = Framing::kIncomplete;
  std::size_t length = 0;
  bool wants_continue = false;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The line starting at `at` without its line break (lines end in LF, a CR before it optional,
// as httplib reads them), and where the next one starts; nothing when it has not ended yet.
std::optional<std::pair<std::string_view, std::size_t>> line_at(std::string_view bytes,
                                                                std::size_t at) {
  const auto lf = bytes.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(at, lf - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::pair{line, lf + 1};
}

// Where a chunked body starting at `at` ends; unframed once its bytes outgrow `max_body`.
Frame chunked_end(std::string_view bytes, std::size_t at, std::size_t max_body) {
  const std::size_t start = at;
  auto incomplete = [&] {
    return bytes.size() - start > max_body + kChunkFraming ? Frame{Framing::kUnframed, bytes.size()}
                                                           : Frame{Framing::kIncomplete};
  };
  while (true) {
    auto line = line_at(bytes, at);
    if (!line) return incomplete();
    std::string_view size_text = line->first.substr(0, line->first.find(';'));
    size_text = trim(size_text);
    std::uint64_t size = 0;
    auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty())
      return {Framing::kUnframed, bytes.size()};
    at = line->second;
    if (size == 0) {
      // Trailer lines up to a blank one.
      while (true) {
        auto trailer = line_at(bytes, at);
        if (!trailer) return incomplete();
        at = trailer->second;
        if (trailer->first.empty()) return {Framing::kComplete, at};
      }
    }
    if (size > max_body || bytes.size() - at < size + 2) return incomplete();
    at += size;
    if (bytes.substr(at, 2) != "\r\n") return {Framing::kUnframed, bytes.size()};
    at += 2;
  }
}

// How much of `bytes` is the next request, as far as its head tells.
Frame frame_request(std::string_view bytes, std::size_t max_body) {
  auto request_line = line_at(bytes, 0);
  if (!request_line)
    return bytes.size() > kMaxHead ? Frame{Framing::kUnframed, bytes.size()} : Frame{};
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> transfer_encoding;
  bool expects_continue = false;
  bool malformed = request_line->first.empty();
  std::size_t at = request_line->second;
  while (true) {
    auto line = line_at(bytes, at);
    if (!line) return bytes.size() > kMaxHead ? Frame{Framing::kUnframed, bytes.size()} : Frame{};
    at = line->second;
    if (line->first.empty()) break;
    const auto colon = line->first.find(':');
    if (colon == std::string_view::npos) {
      malformed = true;
      continue;
    }
    const std::string name = lower(trim(line->first.substr(0, colon)));
    const std::string_view value = trim(line->first.substr(colon + 1));
    if (name == "content-length") {
      std::uint64_t n = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (content_length || error != std::errc() || end != value.data() + value.size() ||
          value.empty())
        malformed = true;
      content_length = n;
    } else if (name == "transfer-encoding") {
      if (transfer_encoding) malformed = true;
      transfer_encoding = lower(value);
    } else if (name == "expect") {
      expects_continue = lower(value) == "100-continue";
    }
  }
  const std::size_t head = at;
  if (at > kMaxHead || malformed || (content_length && transfer_encoding))
    return {Framing::kUnframed, bytes.size()};
  if (transfer_encoding) {
    if (!transfer_encoding->ends_with("chunked")) return {Framing::kUnframed, bytes.size()};
    Frame frame = chunked_end(bytes, head, max_body);
    frame.wants_continue = expects_continue;
    return frame;
  }
  if (!content_length || *content_length == 0) return {Framing::kComplete, head};
  // httplib refuses a declared length above the limit without reading the body.
  if (*content_length > max_body) return {Framing::kUnframed, bytes.size()};
  if (bytes.size() - head < *content_length) return {Framing::kIncomplete, 0, expects_continue};
  return {Framing::kComplete, head + static_cast<std::size_t>(*content_length)};
}

// One request's bytes for httplib, from the gate's buffer; the answer goes to the socket.
class GateStream : public httplib::Stream {
 public:
  GateStream(const GatedServer::Connection& connection, std::size_t length,
             std::chrono::milliseconds write_timeout, bool continue_sent)
      : connection_(connection),
        length_(length),
        write_timeout_(write_timeout),
        drop_continue_(continue_sent) {}

  bool is_readable() const override { return read_ < length_; }
  bool is_writable() const override {
    return platform::writable_within(connection_.fd, write_timeout_);
  }

  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.ends.peer_address;
    port = connection_.ends.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.ends.local_address;
    port = connection_.ends.local_port;
  }
  socket_t socket() const override { return connection_.fd; }

  // httplib read exactly the request the gate framed, so what follows is the next one.
  bool read_whole_request() const { return read_ == length_; }
  // The answer's head said "Connection: close".
  bool answer_closes() const { return answer_closes_; }

 private:
  void watch_head(std::string_view bytes);

  const GatedServer::Connection& connection_;
  std::size_t length_;
  std::size_t read_ = 0;
  std::chrono::milliseconds write_timeout_;
  bool drop_continue_;
  std::string head_;
  bool head_seen_ = false;
  bool answer_closes_ = false;
};

ssize_t GateStream::read(char* ptr, size_t size) {
  const std::size_t n = std::min(size, length_ - read_);
  std::memcpy(ptr, connection_.buffer.data() + read_, n);
  read_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t GateStream::write(const char* ptr, size_t size) {
  const std::string_view bytes(ptr, size);
  // The gate answered the expectation already, before the body came.
  if (drop_continue_ && bytes == kContinue) {
    drop_continue_ = false;
    return static_cast<ssize_t>(size);
  }
  watch_head(bytes);
  const long sent = platform::send_within(connection_.fd, bytes, write_timeout_);
  return static_cast<ssize_t>(sent);
}

void GateStream::watch_head(std::string_view bytes) {
  if (head_seen_) return;
  head_.append(bytes.substr(0, kMaxHead));
  const auto end = head_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) head_seen_ = answer_closes_ = true;
    return;
  }
  if (head_.starts_with("HTTP/1.1 1")) {  // an interim answer; the final one follows
    head_.erase(0, end + 4);
    return watch_head({});
  }
  head_seen_ = true;
  answer_closes_ =
      lower(std::string_view(head_).substr(0, end + 2)).find("\r\nconnection: close\r\n") !=
      std::string::npos;
}

// httplib's accepting thread runs each connection's task at once: it only enters the gate.
class AtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

GatedServer::GatedServer(ConnectionLimits limits)
    : limits_(std::move(limits)), workers_(std::make_unique<httplib::ThreadPool>(limits_.workers)) {
  new_task_queue = [] { return new AtOnce; };
  keep_alive_max_count_ = limits_.max_requests_per_connection;
  keep_alive_timeout_sec_ = std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
  gate_ = std::thread([this] { gate_loop(); });
}

GatedServer::~GatedServer() {
  finish();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto ends = platform::socket_ends(sock);
  if (!ends || !poll_) {
    platform::close_connection(sock);
    return false;
  }
  const bool capped = !limits_.uncapped || !limits_.uncapped(ends->peer_address);
  auto* connection = new Connection{sock, std::move(*ends), {}, Clock::now(), 0, false};
  {
    std::lock_guard lock(mutex_);
    std::size_t& from_address = per_address_[connection->ends.peer_address];
    const bool refused = stopping_ || open_ >= limits_.max_connections ||
                         (capped && from_address >= limits_.max_per_address);
    if (!refused) {
      ++open_;
      ++from_address;
      platform::set_nonblocking(sock);
      if (poll_.arm(sock, connection)) {
        waiting_.insert(connection);
        return true;
      }
      --open_;
      --from_address;
    }
    if (from_address == 0) per_address_.erase(connection->ends.peer_address);
    if (refused) note_refusal(connection->ends.peer_address);
  }
  delete connection;
  // Whatever the client sent is left unread: the answer may be lost to the reset that closing
  // then sends, but the connection is refused at once either way.
  (void)platform::send_within(sock, kRefusal, std::chrono::milliseconds(0));
  platform::close_connection(sock);
  return false;
}

// Under mutex_.
void GatedServer::note_refusal(const std::string& address) {
  ++refused_since_log_;
  const auto now = Clock::now();
  if (now - last_refusal_log_ < std::chrono::seconds(1) || !limits_.log) return;
  last_refusal_log_ = now;
  limits_.log("refused " + std::to_string(refused_since_log_) +
              " connection(s) over the limits (last from " + address + "; " +
              std::to_string(open_) + " open)");
  refused_since_log_ = 0;
}

void GatedServer::gate_loop() {
  auto last_sweep = Clock::now();
  while (!stopping_) {
    for (void* tag : poll_.wait(kTick)) on_readable(static_cast<Connection*>(tag));
    const auto now = Clock::now();
    if (now - last_sweep < kTick) continue;
    last_sweep = now;
    std::vector<Connection*> expired;
    {
      std::lock_guard lock(mutex_);
      for (Connection* c : waiting_) {
        const auto limit = c->buffer.empty() ? limits_.idle_timeout : limits_.request_timeout;
        if (now - c->started >= limit) expired.push_back(c);
      }
      for (Connection* c : expired) waiting_.erase(c);
    }
    for (Connection* c : expired) {
      poll_.forget(c->fd);
      discard(c);
    }
  }
}

void GatedServer::on_readable(Connection* connection) {
  const std::size_t cap = kMaxHead + body_cap() + kChunkFraming + 1;
  bool ended = false;
  char piece[16 * 1024];
  while (connection->buffer.size() < cap) {
    const long n = platform::receive_now(
        connection->fd, std::span(piece, std::min(sizeof piece, cap - connection->buffer.size())));
    if (n > 0) {
      connection->buffer.append(piece, static_cast<std::size_t>(n));
      continue;
    }
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  Frame frame = frame_request(connection->buffer, body_cap());
  if (frame.framing == Framing::kIncomplete && connection->buffer.size() >= cap)
    frame = {Framing::kUnframed, connection->buffer.size()};
  if (frame.framing == Framing::kIncomplete) {
    if (ended) {
      {
        std::lock_guard lock(mutex_);
        waiting_.erase(connection);
      }
      poll_.forget(connection->fd);
      return discard(connection);
    }
    if (frame.wants_continue && !connection->continue_sent) {
      (void)platform::send_within(connection->fd, kContinue, std::chrono::milliseconds(0));
      connection->continue_sent = true;
    }
    poll_.rearm(connection->fd, connection);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(connection);
  }
  poll_.forget(connection->fd);
  // A client that half-closed after its request still gets the answer.
  const bool close_after = frame.framing == Framing::kUnframed || ended;
  workers_->enqueue(
      [this, connection, frame, close_after] { serve(connection, frame.length, close_after); });
}

void GatedServer::serve(Connection* connection, std::size_t length, bool close_after) {
  const auto write_timeout =
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  while (true) {
    GateStream stream(*connection, length,
                      std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout),
                      connection->continue_sent);
    const bool close_connection =
        close_after || stopping_ || connection->served + 1 >= limits_.max_requests_per_connection;
    bool connection_closed = false;
    const bool answered = process_request(stream, close_connection, connection_closed, nullptr);
    if (!answered || close_connection || connection_closed || !stream.read_whole_request() ||
        stream.answer_closes()) {
      return discard(connection);
    }
    connection->buffer.erase(0, length);
    ++connection->served;
    connection->started = Clock::now();
    connection->continue_sent = false;
    // Pipelined: the next request may be here already.
    const Frame next = frame_request(connection->buffer, body_cap());
    if (connection->buffer.empty() || next.framing == Framing::kIncomplete) break;
    length = next.length;
    close_after = next.framing == Framing::kUnframed;
  }
  back_to_gate(connection);
}

void GatedServer::back_to_gate(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && poll_.arm(connection->fd, connection)) {
      waiting_.insert(connection);
      return;
    }
  }
  discard(connection);
}

std::size_t GatedServer::body_cap() const {
  return std::min<std::size_t>(payload_max_length_, kMaxBody);
}

void GatedServer::discard(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_address_.find(connection->ends.peer_address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  platform::close_connection(connection->fd);
  delete connection;
}

void GatedServer::finish() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !gate_.joinable()) return;
    stopping_ = true;
  }
  if (gate_.joinable()) gate_.join();
  std::vector<Connection*> rest;
  {
    std::lock_guard lock(mutex_);
    rest.assign(waiting_.begin(), waiting_.end());
    waiting_.clear();
  }
  for (Connection* c : rest) {
    poll_.forget(c->fd);
    discard(c);
  }
  if (workers_) workers_->shutdown();
}

}  // namespace cairnlight::devserver
