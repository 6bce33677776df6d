// Load on the backend through its balancer: `signins` sign-ins all at once (each from its own
// loopback address and account) while update checks go out at `rate` a second for `seconds`,
// each on its own connection. Latencies count from when a request was due, so a server that
// falls behind shows it. Prints figures; never a test.
//
// Usage: load PORT ACCOUNT_PREFIX PASSWORD SIGNINS RATE SECONDS TOKEN...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Set once in main before any thread starts and only read afterwards, so the threads share it
// without a lock.
int port = 0;

// One request on a new connection from `source` (a loopback address); the status, -1 when none.
int exchange(const std::string& source, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The local port stays 0, so the kernel picks a free one and only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 30 seconds bound each recv, not the whole exchange. A recv that times out returns -1 and
  // ends the read loop, and whatever has arrived by then is parsed.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer into an
  // error return, where SIGPIPE would end the whole run.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return -1;
  }
  // Reading goes on until the peer closes, which the "Connection: close" in both requests asks
  // for, so a latency covers the whole body and not just the status line.
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
  close(fd);
  // In "HTTP/1.1 200 OK" the status starts at offset 9 and ends before offset 12, hence the least
  // length of 12; atoi stops at the space that follows.
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return -1;
  return std::atoi(answer.c_str() + 9);
}

// Latencies and statuses gathered from many threads. Only add takes the mutex; print reads and
// sorts without it, so it must wait until the threads are joined.
struct Figures {
  std::mutex mutex;
  std::vector<double> ms;
  std::vector<int> statuses;
  void add(double latency, int status) {
    std::lock_guard lock(mutex);
    ms.push_back(latency);
    statuses.push_back(status);
  }
  void print(const char* what) {
    // Sorting reorders ms alone, so from here on an index no longer pairs a latency with its
    // status.
    std::sort(ms.begin(), ms.end());
    // The index is rounded down: with 200 samples p50 reads ms[100] and p99 reads ms[198]. The min
    // keeps the index inside the vector, and no samples give 0.
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))];
    };
    long ok = std::count(statuses.begin(), statuses.end(), 200);
    std::printf("%-13s %6zu sent %6ld ok %5zu other   p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms\n",
                what, ms.size(), ok, ms.size() - size_t(ok), at(0.50), at(0.99),
                ms.empty() ? 0.0 : ms.back());
    std::vector<int> others;
    for (int s : statuses) {
      if (s != 200) others.push_back(s);
    }
    std::sort(others.begin(), others.end());
    // Equal statuses are adjacent after the sort, so each pass counts one run and jumps past it:
    // -1, -1, 503 prints "status -1: 2" and then "status 503: 1".
    for (size_t i = 0; i < others.size();) {
      size_t j = i;
      while (j < others.size() && others[j] == others[i]) ++j;
      std::printf("              status %d: %zu\n", others[i], j - i);
      i = j;
    }
  }
};

double since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fputs("usage: load PORT ACCOUNT_PREFIX PASSWORD SIGNINS RATE SECONDS TOKEN...\n", stderr);
    return 2;
  }
  port = std::atoi(argv[1]);
  const std::string prefix = argv[2], password = argv[3];
  const int signins = std::atoi(argv[4]), rate = std::atoi(argv[5]), seconds = std::atoi(argv[6]);
  std::vector<std::string> tokens(argv + 7, argv + argc);

  Figures sign_in, checks;
  // The start lies 200 ms ahead so that threads can be created and reach their sleep first; they
  // then wake together rather than in order of creation.
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  std::vector<std::thread> threads;
  for (int i = 0; i < signins; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which main joins.
    threads.emplace_back([&, i] {
      std::string body = "{\"password\":\"" + password + "\",\"usernameOrEmail\":\"" + prefix +
                         std::to_string(i) + "\"}";
      std::string request =
          "POST /auth/login HTTP/1.1\r\nHost: backend\r\nConnection: close\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      std::this_thread::sleep_until(start);
      const std::string source = "127.0.1." + std::to_string(1 + i % 250);
      int status = exchange(i < 250 ? source : "127.0.1.251", request);
      sign_in.add(since(start), status);
    });
  }
  // Widened before the multiplication, so the product is not computed in int.
  const long total = long(rate) * seconds;
  // Shared by the workers: each increment claims one check number, so no check is sent twice or
  // left out. At most 256 checks are in flight; when all workers are busy the next check goes out
  // late, and its wait counts in its latency.
  std::atomic<long> next{0};
  for (int w = 0; w < 256; ++w) {
    threads.emplace_back([&] {
      for (long k; (k = next++) < total;) {
        // Due times come from the check number and not from the previous send, so delays do not
        // add up: at 500 a second check 3 is due 6000 microseconds after the start. A rate of 0
        // makes the total 0, and this division is never reached.
        const auto due = start + std::chrono::microseconds(k * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
        const std::string request =
            "GET /client/latest HTTP/1.1\r\nHost: backend\r\n"
            "Connection: close\r\nAuthorization: Bearer " +
            tokens[size_t(k) % tokens.size()] + "\r\n\r\n";
        int status = exchange("127.0.2." + std::to_string(1 + k % 250), request);
        checks.add(since(due), status);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Runs until the last answer, so a backlog at the end lengthens it and lowers the rate printed
  // below.
  const double wall = since(start) / 1000;
  std::printf("%d sign-ins at once, %d update checks a second for %d s (%.1f s wall)\n", signins,
              rate, seconds, wall);
  sign_in.print("sign-ins");
  checks.print("update checks");
  std::printf("update checks answered: %.0f a second\n", double(checks.ms.size()) / wall);
  return 0;
}
