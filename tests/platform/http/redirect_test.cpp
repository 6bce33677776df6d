// Redirects: followed up to ten in a row, credentials kept to their origin, only http(s).
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// Each test runs the client against local raw servers whose scripts choose the answer by request
// path, then checks what came back and what the servers recorded. A redirect sends the client on
// to another path or another server, so the recorded requests show the order of hops, the method
// used after each and whether the bearer token travelled along. The recorded list grows across
// calls to the same server, which is why later counts include earlier requests. Refused or failed
// redirects are checked by their exact error text, which names a URL.
const std::string kVersionBody = "{\"version\":\"7\"}";

void answer_version(RawConnection& c) {
  c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kVersionBody.size()) + "\r\n\r\n" +
         kVersionBody);
}

void redirect(RawConnection& c, int status, const std::string& location) {
  c.send("HTTP/1.1 " + std::to_string(status) + " Go\r\nlocation: " + location +
         "\r\ncontent-length: 4\r\n\r\nmove");
}

TEST(Redirects, TenInARowAreFollowedTheEleventhFails) {
  // /client/latest starts a chain of `length` redirects: relative, then /hop/N-1 ... /hop/0.
  std::atomic<int> length{0};
  // Passing 302, then 307 for odd and 301 for even hops shows that the limit counts redirects
  // whatever their status. Atomic, because the script reads the length while the test changes it
  // between calls.
  RawHttpServer server([&](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/client/latest") return redirect(c, 302, "hop/" + std::to_string(length - 1));
    const int n = std::stoi(r.path.substr(r.path.rfind('/') + 1));
    if (n == 0) return answer_version(c);
    redirect(c, n % 2 ? 307 : 301, "/client/hop/" + std::to_string(n - 1));
  });
  length = 10;
  auto version = api_client::latest_version("t", server.base_url());
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "7");
  // The original request plus ten redirected ones: /client/latest, then hop/9 down to hop/0.
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer t");

  length = 11;
  version = api_client::latest_version("t", server.base_url());
  ASSERT_FALSE(version);
  // The URL whose redirect was refused: /client/hop/1 answered with the eleventh.
  EXPECT_EQ(version.error(),
            "error following redirect for url (" + server.base_url() + "/client/hop/1)");
  // Again eleven requests: /client/latest and hop/10 down to hop/1. The redirect sent by hop/1 is
  // the eleventh, so hop/0 is never requested.
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST(Redirects, AuthorizationStaysWithItsOriginAndMethodsFollowTheStatus) {
  RawHttpServer other([](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/auth/login")
      return c.send(
          "HTTP/1.1 200 OK\r\ncontent-length: 28\r\n\r\n{\"access\":\"x\",\"refresh\":\"y\"}");
    answer_version(c);
  });
  // Differs from the first server's origin in host name as well as port, since base_url() uses
  // 127.0.0.1.
  const std::string other_host = "http://localhost:" + std::to_string(other.port());
  RawHttpServer first([&](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/client/latest") return redirect(c, 301, "/same");
    if (r.path == "/same") return redirect(c, 308, other_host + "/elsewhere");
    if (r.path == "/auth/login") return redirect(c, 303, other_host + "/auth/login");
  });

  ASSERT_TRUE(api_client::latest_version("secret", first.base_url()));
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(first.requests()[1].path, "/same");
  EXPECT_EQ(first.requests()[1].header("authorization"), "Bearer secret");
  ASSERT_EQ(other.requests().size(), 1u);
  // Comparing the raw bytes proves that no authorization header is left after crossing to the
  // other origin.
  EXPECT_EQ(other.requests()[0].raw, "GET /elsewhere HTTP/1.1\r\nhost: localhost:" +
                                         std::to_string(other.port()) + "\r\naccept: */*\r\n\r\n");

  // 303 turns the sign-in POST into a GET without body.
  auto tokens = api_client::login("u", "p", first.base_url());
  // One request from the version call above and one from the redirected sign-in.
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(other.requests()[1].request_line, "GET /auth/login HTTP/1.1");
  EXPECT_FALSE(other.requests()[1].has_header("content-type"));
  EXPECT_EQ(other.requests()[1].body, "");
}

TEST(Redirects, TemporaryRedirectKeepsThePostAndItsBody) {
  RawHttpServer server([](RawConnection& c, const RecordedRequest& r) {
    if (r.path == "/auth/login") return redirect(c, 307, "/v2/login");
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 28\r\n\r\n{\"access\":\"x\",\"refresh\":\"y\"}");
  });
  auto tokens = api_client::login("u", "p", server.base_url());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].request_line, "POST /v2/login HTTP/1.1");
  // Compared with the first recorded body, so the test holds whatever form the sign-in JSON takes.
  EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);
}

TEST(Redirects, TargetsThatCannotBeFollowed) {
  for (const std::string location :
       {"ftp://127.0.0.1/build.zip", "file:///etc/passwd", "http://", "gopher://127.0.0.1:70/"}) {
    SCOPED_TRACE(location);
    RawHttpServer server(
        [&](RawConnection& c, const RecordedRequest&) { redirect(c, 302, location); });
    auto version = api_client::latest_version("t", server.base_url());
    ASSERT_FALSE(version);
    // Names the URL that answered with the redirect, not the target, because no request to the
    // target could be made.
    EXPECT_EQ(version.error(),
              "error following redirect for url (" + server.base_url() + "/client/latest)");
  }
}

TEST(Redirects, ARedirectToADeadServerNamesThatUrl) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/gone";
  RawHttpServer server([&](RawConnection& c, const RecordedRequest&) { redirect(c, 302, dead); });
  auto version = api_client::latest_version("t", server.base_url());
  ASSERT_FALSE(version);
  // Here the target is a valid http URL, so the redirect is taken and the failure belongs to the
  // next request, whose URL is named.
  EXPECT_EQ(version.error(), "error sending request for url (" + dead + ")");
}

}  // namespace
}  // namespace cairnlight
