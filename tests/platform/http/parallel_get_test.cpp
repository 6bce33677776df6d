// The parallel GET fetcher: many requests over a few kept-alive connections, each ending on its
// own (a body, a status, a refusal), none holding up the others.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/http/parallel_get.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// Starts with the path and varies in length with it, so an answer delivered to the wrong index
// shows up. "/ok/7" gives 5 + 1000 + 5 * 37 = 1190 bytes and "/ok/42" gives 1228, both under the
// body limit of 4096 set below.
std::string body_for(const std::string& path) {
  return path + std::string(1000 + path.size() * 37, 'x');
}

TEST(ParallelGet, ManyRequestsEndEachWithItsOwnOutcome) {
  // Atomic because connections can be served at the same time.
  std::atomic<int> connections{0};
  RawHttpServer server([&](RawConnection& c, const RecordedRequest& first) {
    ++connections;
    // The script is entered once per connection with its first request already read; the loop then
    // answers later requests on the same connection. Counting entries therefore counts
    // connections, not requests.
    RecordedRequest r = first;
    while (true) {
      if (r.path == "/missing") {
        c.send("HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\nnot there");
      } else if (r.path == "/big") {
        c.send("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n" + std::string(5000, 'b'));
      } else if (r.path == "/token") {
        // Echoes the header back as the body, which lets the client side check what was sent.
        const std::string auth = r.header("authorization");
        c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(auth.size()) + "\r\n\r\n" +
               auth);
      } else {
        const std::string body = body_for(r.path);
        c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
      }
      std::string raw = c.read_request();
      // An empty read means the client sends no more on this connection; returning ends the
      // script.
      if (raw.empty()) return;
      r = testing::parse_recorded(raw);
    }
  });

  std::vector<http::GetRequest> requests;
  for (int i = 0; i < 60; ++i)
    requests.push_back({server.base_url() + "/ok/" + std::to_string(i), {}});
  // The index of each special request is noted before it is added, since results are reported by
  // position in this vector.
  const std::size_t missing = requests.size();
  requests.push_back({server.base_url() + "/missing", {}});
  const std::size_t big = requests.size();
  requests.push_back({server.base_url() + "/big", {}});
  const std::size_t token = requests.size();
  requests.push_back({server.base_url() + "/token", "sesame"});
  const std::size_t refused = requests.size();
  requests.push_back({"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x", {}});
  const std::size_t not_http = requests.size();
  requests.push_back({"ftp://127.0.0.1/x", {}});

  http::GetLimits limits;
  // Below the 5000 bytes of "/big" and above each "/ok/" body, so exactly one request breaks the
  // limit.
  limits.max_body = 4096;
  std::map<std::size_t, http::GetResult> results;
  ASSERT_TRUE(http::get_all(requests, limits, [&](std::size_t index, http::GetResult result) {
    // Results may come in any order, but an index must not be reported twice. Together with the
    // size check after the call, this proves one outcome for each request.
    EXPECT_FALSE(results.contains(index));
    results.emplace(index, std::move(result));
    return true;
  }));
  ASSERT_EQ(results.size(), requests.size());
  for (std::size_t i = 0; i < missing; ++i) {
    const std::string path = "/ok/" + std::to_string(i);
    ASSERT_TRUE(results.at(i)) << i << ": " << results.at(i).error().message;
    EXPECT_EQ(std::string(results.at(i)->begin(), results.at(i)->end()), body_for(path));
  }
  ASSERT_FALSE(results.at(missing));
  EXPECT_EQ(results.at(missing).error().status, 404);
  EXPECT_EQ(results.at(missing).error().message, "server returned 404 Not Found");
  ASSERT_FALSE(results.at(big));
  // A body over the limit gives the same message as a body that breaks off.
  EXPECT_EQ(results.at(big).error().message, "error decoding response body");
  ASSERT_TRUE(results.at(token));
  // The request held just the token; the fetcher adds the "Bearer " prefix.
  EXPECT_EQ(std::string(results.at(token)->begin(), results.at(token)->end()), "Bearer sesame");
  ASSERT_FALSE(results.at(refused));
  // Status 0 marks a failure without any HTTP response, as opposed to the 404 above.
  EXPECT_EQ(results.at(refused).error().status, 0);
  EXPECT_EQ(results.at(refused).error().message,
            "error sending request for url (" + requests[refused].url + ")");
  ASSERT_FALSE(results.at(not_http));
  // An unsupported scheme fails only its own request; get_all still returns true and the others
  // finish.
  EXPECT_EQ(results.at(not_http).error().message, "builder error for url (ftp://127.0.0.1/x)");
  // Kept-alive connections, a few per host; a refused body may cost its connection.
  EXPECT_LE(connections.load(), int(limits.max_host_connections) + 2);
}

TEST(ParallelGet, FalseFromTheCallbackStopsTheRest) {
  RawHttpServer server([](RawConnection& c, const RecordedRequest&) {
    while (true) {
      c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
      if (c.read_request().empty()) return;
    }
  });
  std::vector<http::GetRequest> requests(50, {server.base_url() + "/x", {}});
  int calls = 0;
  // The callback returns true for calls 1 and 2 and false for the third, and get_all passes the
  // stop on by returning false itself.
  EXPECT_FALSE(
      http::get_all(requests, {}, [&](std::size_t, http::GetResult) { return ++calls < 3; }));
  // Exactly three: answers to other requests already under way must not reach the callback after
  // it has returned false.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace cairnlight
