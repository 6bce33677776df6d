#include "platform/http/receive_cap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace cairnlight::http {

namespace {

using Clock = std::chrono::steady_clock;

// A token bucket that may go into debt: a chunk is charged whole, and whoever overdrew waits for
// the debt to be paid, so callers on several threads add up to the rate.
struct Bucket {
  std::mutex mutex;
  std::atomic<std::uint64_t> rate{0};  // 0: no cap
  double tokens = 0;
  Clock::time_point refilled = Clock::now();
};

Bucket& bucket() {
  static Bucket shared;
  return shared;
}

// A twentieth of a second's worth may be taken at once after a pause: over any few seconds the
// received bytes stay within a few per cent of the cap.
double burst_of(std::uint64_t rate) {
  return std::max(double(rate) / 20, 1024.0);
}

}  // namespace

std::optional<std::uint64_t> parse_rate(std::string_view text) {
  std::size_t digits = 0;
  double value = 0;
  double scale = 1;
  bool point = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      if (point) scale /= 10;
      value = value * 10 + (c - '0');
      if (value > 1e18) return std::nullopt;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  value *= scale;
  const std::string_view suffix = text.substr(i);
  if (suffix == "K" || suffix == "k")
    value *= 1024;
  else if (suffix == "M" || suffix == "m")
    value *= 1024.0 * 1024;
  else if (suffix == "G" || suffix == "g")
    value *= 1024.0 * 1024 * 1024;
  else if (!suffix.empty())
    return std::nullopt;
  // Up to a terabyte a second: beyond it the cap caps nothing, and the arithmetic stays exact.
  if (!std::isfinite(value) || value < 1024 || value > 1e12) return std::nullopt;
  return std::uint64_t(value);
}

void set_receive_cap(std::optional<std::uint64_t> bytes_per_second) {
  Bucket& b = bucket();
  std::lock_guard lock(b.mutex);
  b.rate = bytes_per_second.value_or(0);
  // Starts empty: the first chunks wait their turn too.
  b.tokens = 0;
  b.refilled = Clock::now();
}

std::optional<std::uint64_t> receive_cap() {
  const std::uint64_t rate = bucket().rate;
  if (rate == 0) return std::nullopt;
  return rate;
}

void charge_received(std::uint64_t bytes) {
  Bucket& b = bucket();
  if (b.rate == 0) return;
  double wait;
  {
    std::lock_guard lock(b.mutex);
    const double rate = double(b.rate.load());
    const auto now = Clock::now();
    b.tokens = std::min(b.tokens + std::chrono::duration<double>(now - b.refilled).count() * rate,
                        burst_of(b.rate));
    b.refilled = now;
    b.tokens -= double(bytes);
    wait = b.tokens < 0 ? -b.tokens / rate : 0;
  }
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

long capped_buffer_size(long usual) {
  const std::uint64_t rate = bucket().rate;
  if (rate == 0) return usual;
  // libcurl takes 1 KiB at least; a 64th of a second's worth keeps chunks from bunching up.
  return std::clamp(long(rate / 64), 1024L, usual);
}

int capped_socket_buffer() {
  const std::uint64_t rate = bucket().rate;
  if (rate == 0) return 0;
  // The kernel doubles it. Enough for a capped link's round trip over a few connections; little
  // enough that the first window, received beyond the cap, is a fraction of a second's worth.
  return int(std::clamp<std::uint64_t>(rate / 16, 4096, 1 << 20));
}

}  // namespace cairnlight::http
