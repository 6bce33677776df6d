// The receive cap: what the player may write, and one cap shared by transfers in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/receive_cap.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

TEST(ReceiveCap, RatesAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {"1024", 1024},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"2.5M", 5 * 512 * 1024},
      {"1G", 1024ull * 1024 * 1024},
      {"1.", std::nullopt},  // below 1 KiB/s
      {"1023", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"-5M", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {".", std::nullopt},
      {"5MB", std::nullopt},
      {"5 M", std::nullopt},
      {"5T", std::nullopt},
      {"1.2.3M", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2000G", std::nullopt},  // beyond a terabyte a second
  };
  for (const Case& c : cases) EXPECT_EQ(http::parse_rate(c.text), c.rate) << c.text;
}

// Four transfers at once under a cap of 2 MiB/s, from a loopback server that would send far
// faster: together they receive within 5% of the cap over any 5 s, not four times it.
TEST(ReceiveCap, SharedByParallelTransfersWithinFivePercentOverFiveSeconds) {
  constexpr std::uint64_t kRate = 2 << 20;
  constexpr std::size_t kBody = 3 << 20;  // 4 x 3 MiB: about 6 s
  const std::string body(kBody, 'c');
  testing::RawHttpServer server([&](testing::RawConnection& c, const testing::RecordedRequest&) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::size_t>> received;
  struct Counting : http::ResponseHandler {
    std::mutex& mutex;
    std::vector<std::pair<Clock::time_point, std::size_t>>& received;
    std::size_t bytes = 0;
    Counting(std::mutex& m, std::vector<std::pair<Clock::time_point, std::size_t>>& r)
        : mutex(m), received(r) {}
    std::expected<void, std::string> on_head(const http::ResponseHead&) override { return {}; }
    std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
      bytes += chunk.size();
      std::lock_guard lock(mutex);
      received.emplace_back(Clock::now(), chunk.size());
      return http::BodyStep::kContinue;
    }
  };
  http::set_receive_cap(kRate);
  std::vector<std::thread> transfers;
  std::vector<std::size_t> totals(4);
  for (std::size_t i = 0; i < totals.size(); ++i)
    transfers.emplace_back([&, i] {
      Counting handler(mutex, received);
      http::Request request;
      request.url = server.base_url() + "/big";
      auto end = http::exchange(request, handler);
      EXPECT_TRUE(end && *end == http::BodyEnd::kComplete);
      totals[i] = handler.bytes;
    });
  for (auto& t : transfers) t.join();
  http::set_receive_cap(std::nullopt);
  for (std::size_t total : totals) EXPECT_EQ(total, kBody);

  ASSERT_FALSE(received.empty());
  const auto first = received.front().first;
  const auto last = received.back().first;
  ASSERT_GT(last - first, std::chrono::seconds(5)) << "faster than the cap allows";
  // Every window of 5 s starting at a received chunk, until the last full one.
  for (std::size_t from = 0; from < received.size(); ++from) {
    const auto start = received[from].first;
    if (last - start < std::chrono::seconds(5)) break;
    std::uint64_t bytes = 0;
    for (std::size_t i = from;
         i < received.size() && received[i].first < start + std::chrono::seconds(5); ++i)
      bytes += received[i].second;
    EXPECT_LE(double(bytes), 1.05 * 5 * kRate);
    EXPECT_GE(double(bytes), 0.95 * 5 * kRate);
  }
}

}  // namespace
}  // namespace cairnlight
