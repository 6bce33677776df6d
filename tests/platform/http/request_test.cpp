// What the client puts on the wire, byte for byte, and the failures it reports before any
// response exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "api_client.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// The client is called against a scripted local server, and the recorded request is compared with
// the expected bytes, or the returned error with the expected text. The cases fall into three
// stages: input that cannot form a request, connections or handshakes that fail, and peers that
// end before a whole response head. The first stage gives a builder error, while the other two
// share one sending error that names the request URL. A closed port serves where a connection must
// fail, and a local server posing as a proxy shows the absolute form of a request.
void answer_tokens(RawConnection& connection, const RecordedRequest&) {
  connection.send(
      "HTTP/1.1 200 OK\r\ncontent-length: 28\r\n\r\n{\"access\":\"a\",\"refresh\":\"r\"}");
}

void answer_version(RawConnection& connection, const RecordedRequest&) {
  connection.send("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n{\"version\":\"1.0\"}");
}

// Whole requests are compared, so an added, missing or reordered header fails the case just as a
// wrong value does.
TEST(RequestBytes, EachCallSendsExactlyItsMethodPathHeadersAndBody) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> call;
    RawHttpServer::Script answer;
    std::string expected;  // with {host} for 127.0.0.1:port
  };
  const AuthTokens unused{};
  // The download call takes a front end to report to; this one drops its events, as the request is
  // what counts here.
  struct NoEvents : FrontEnd {
    void emit(std::string_view, const Json&) const override {}
  } app;
  // The process id keeps test processes running at the same time from writing to the same file.
  const auto archive = std::filesystem::temp_directory_path() /
                       ("request-bytes-" + std::to_string(::getpid()) + ".zip");
  const std::vector<Case> cases = {
      {"login", [](const std::string& base) { (void)api_client::login("Player One", "pw", base); },
       answer_tokens,
       "POST /auth/login HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "content-type: application/json\r\ncontent-length: 48\r\n\r\n"
       "{\"password\":\"pw\",\"usernameOrEmail\":\"Player One\"}"},
      {"latest version",
       [](const std::string& base) { (void)api_client::latest_version("tok-1", base); },
       answer_version,
       "GET /client/latest HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "authorization: Bearer tok-1\r\n\r\n"},
      {"latest version with what the backend offers",
       [](const std::string& base) { (void)api_client::latest_build("tok-1", base); },
       answer_version,
       "GET /client/latest HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "authorization: Bearer tok-1\r\n\r\n"},
      {"empty token is still sent",
       [](const std::string& base) { (void)api_client::latest_version("", base); }, answer_version,
       "GET /client/latest HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "authorization: Bearer \r\n\r\n"},
      {"tab inside a token",
       [](const std::string& base) { (void)api_client::latest_version("a\tb", base); },
       answer_version,
       "GET /client/latest HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "authorization: Bearer a\tb\r\n\r\n"},
      {"download",
       [&](const std::string& base) {
         (void)api_client::download_build_to_file(app, "tok-2", archive, base);
       },
       [](RawConnection& c, const RecordedRequest&) {
         // An empty body is enough, since the case looks at the request and ignores the result of
         // the download.
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
       },
       "GET /client/download?platform=linux HTTP/1.1\r\nhost: {host}\r\naccept: */*\r\n"
       "authorization: Bearer tok-2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(c.answer);
    c.call(server.base_url());
    // Exactly one request also rules out a silent retry or an extra call before the real one.
    ASSERT_EQ(server.requests().size(), 1u);
    std::string expected = c.expected;
    // The port is known only once the server runs, so the placeholder is filled in here; 6 is the
    // length of {host}. Each expected text must contain it, as replace throws when find returns
    // npos.
    expected.replace(expected.find("{host}"), 6, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.requests()[0].raw, expected);
  }
  std::filesystem::remove(archive);
}

TEST(RequestBytes, SignInBodyIsCompactSortedAndEscapedAsJson) {
  struct Case {
    std::string username, password, body;
  };
  const std::vector<Case> cases = {
      {"", "", R"({"password":"","usernameOrEmail":""})"},
      {"  Mixed Case  ", "p", R"({"password":"p","usernameOrEmail":"  Mixed Case  "})"},
      {"u", "q\"b\\s/l\nt\tc\x01\x1f\b\f\r",
       R"({"password":"q\"b\\s/l\nt\tc\u0001\u001f\b\f\r","usernameOrEmail":"u"})"},
      {"j\xc3\xb6rg@example.org", "\xe2\x82\xac\xf0\x9f\x94\x91",
       "{\"password\":\"\xe2\x82\xac\xf0\x9f\x94\x91\",\"usernameOrEmail\":\"j\xc3\xb6rg@example."
       "org\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpServer server(answer_tokens);
    auto tokens = api_client::login(c.username, c.password, server.base_url());
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, (AuthTokens{"a", "r"}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, c.body);
    // The length counts bytes, not characters: the two characters of the last password take 3 and
    // 4 bytes, so they add 7.
    EXPECT_EQ(server.requests()[0].header("content-length"), std::to_string(c.body.size()));
  }
}

TEST(RequestFailures, UrlsAndTokensThatCannotFormARequest) {
  // Nothing listens on this port, so a request that got as far as connecting would report a
  // sending error. A builder error therefore shows that the call stopped earlier.
  const std::string port = std::to_string(testing::closed_port());
  struct Case {
    std::string base, token, message;
  };
  const std::vector<Case> cases = {
      {"not a url", "t", "builder error"},
      {"", "t", "builder error"},
      {"http://[::1", "t", "builder error"},
      {"http://127.0.0.1:99999", "t", "builder error"},
      {"ftp://127.0.0.1:" + port, "t",
       "builder error for url (ftp://127.0.0.1:" + port + "/client/latest)"},
      {"FILE://localhost", "t", "builder error for url (file:///client/latest)"},
      {"http://127.0.0.1:" + port, "line\nbreak", "builder error"},
      {"http://127.0.0.1:" + port, "cr\r", "builder error"},
      {"http://127.0.0.1:" + port, std::string("nul\0", 4), "builder error"},
      {"http://127.0.0.1:" + port, "del\x7f", "builder error"},
      {"http://127.0.0.1:" + port, "bell\x07", "builder error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " / " + c.token);
    auto version = api_client::latest_version(c.token, c.base);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), c.message);
  }
}

TEST(RequestFailures, BackendNotRunningNamesTheSerialisedRequestUrl) {
  const std::string port = std::to_string(testing::closed_port());
  auto tokens = api_client::login("u", "p", "http://127.0.0.1:" + port);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(),
            "error sending request for url (http://127.0.0.1:" + port + "/auth/login)");

  // Scheme and host in lower case; a trailing slash in the base is kept (two slashes).
  auto version = api_client::latest_version("t", "HTTP://LocalHost:" + port + "/");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(),
            "error sending request for url (http://localhost:" + port + "//client/latest)");
}

TEST(RequestFailures, TlsHandshakeWithAPlainHttpServerFails) {
  // The server speaks first because the client opens with a TLS handshake, which is not an HTTP
  // request that could be read and recorded. The plain text it receives cannot be a handshake
  // reply.
  RawHttpServer server(
      [](RawConnection& c, const RecordedRequest&) {
        c.send("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
      },
      /*read_first=*/false);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto tokens = api_client::login("u", "p", base);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), "error sending request for url (" + base + "/auth/login)");
}

// The usual proxy variables are honoured: the request goes to the proxy in absolute form.
TEST(RequestBytes, ProxyFromTheEnvironment) {
  RawHttpServer proxy(answer_version);
  // Restores the environment when the test ends, also when a failed ASSERT returns early, so later
  // tests in the process do not inherit the proxy.
  struct SavedEnv {
    // An empty optional means the variable was not set, which differs from being set to an empty
    // string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      // The old value is copied into a string before the change, because the pointer from getenv
      // may not stay valid after setenv. A null value removes the variable.
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Each name is changed once in this test, so the order of restoring does not matter. Changing
    // a name twice would need restoring in reverse order to end with the original value.
    ~SavedEnv() {
      for (auto& [name, value] : saved)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  } env;
  env.set("http_proxy", proxy.base_url().c_str());
  // An exclusion list inherited from the machine could send the request past the proxy, so both
  // spellings are removed.
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);

  // Names under .invalid never resolve, so an answer can come only through the proxy.
  auto version = api_client::latest_version("t", "http://backend.invalid:8080");
  ASSERT_TRUE(version) << version.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy needs scheme and host in the request line to know where to forward; a direct request
  // carries just the path.
  EXPECT_EQ(
      proxy.requests()[0].raw,
      "GET http://backend.invalid:8080/client/latest HTTP/1.1\r\nhost: backend.invalid:8080\r\n"
      "accept: */*\r\nauthorization: Bearer t\r\n\r\n");

  // The scheme's default port is left out of the host header.
  ASSERT_TRUE(api_client::latest_version("t", "http://Backend.Invalid"));
  // The proxy still holds the request of the first call, so the second one is at index 1.
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].raw,
            "GET http://backend.invalid/client/latest HTTP/1.1\r\nhost: backend.invalid\r\n"
            "accept: */*\r\nauthorization: Bearer t\r\n\r\n");
}

TEST(RequestFailures, TrailingSlashInBaseIsSentAsTwoSlashes) {
  RawHttpServer server(answer_tokens);
  ASSERT_TRUE(api_client::login("u", "p", server.base_url() + "/"));
  EXPECT_EQ(server.requests().at(0).path, "//auth/login");
}

TEST(RequestFailures, ConnectionsThatEndBeforeACompleteHead) {
  struct Case {
    const char* name;
    RawHttpServer::Script script;
  };
  // None of these peers delivers a head the client can use, so even a started 200 line counts as a
  // failure to send and not as a decoding error.
  const std::vector<Case> cases = {
      {"closed without answer", [](RawConnection&, const RecordedRequest&) {}},
      {"half a status line",
       [](RawConnection& c, const RecordedRequest&) { c.send("HTTP/1.1 20"); }},
      {"head without its blank line",
       [](RawConnection& c, const RecordedRequest&) {
         // Both lines are complete, but the empty line that ends the head is missing, so the
         // status must not be acted on.
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n");
       }},
      {"not http at all",
       [](RawConnection& c, const RecordedRequest&) { c.send("hello there\r\n\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(c.script);
    auto tokens = api_client::login("u", "p", server.base_url());
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(),
              "error sending request for url (" + server.base_url() + "/auth/login)");
  }
}

}  // namespace
}  // namespace cairnlight
