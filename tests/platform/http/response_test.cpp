// How responses become results: the error-body rule, JSON success bodies, and the limits on
// bodies and silent peers.
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "platform/http/client.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// Raw response bytes are played to the client, and the test checks the value or the exact error
// text that results. The message depends on where a response fails: an incomplete head gives a
// sending error with the URL, a bad success body gives a decoding error, and an error status gives
// the status with its body text. Most tests are tables whose cases each get a fresh server, so no
// recorded request or connection carries over. Cases whose message contains the URL run their own
// server, because the port is known only then.
RawHttpServer::Script respond(std::string raw) {
  return [raw](RawConnection& c, const RecordedRequest&) { c.send(raw); };
}

// The server lives for this one call and its address is lost on return, so the helper suits cases
// whose message does not contain the URL.
std::expected<std::string, std::string> latest_version_against(const RawHttpServer::Script& s) {
  RawHttpServer server(s);
  return api_client::latest_version("t", server.base_url());
}

// A success body either yields `expected` or, when it is nothing, fails as undecodable.
void expect_version_or_decode_error(const std::expected<std::string, std::string>& version,
                                    const std::optional<std::string>& expected) {
  // ASSERT returns from this function only, and a calling loop goes on with its next case. It also
  // requires a void function, which is why the outcome is checked here and not returned.
  if (expected) {
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, *expected);
  } else {
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), "error decoding response body");
  }
}

TEST(ErrorBody, MessageIsStatusPhraseFromTheTableAndTheDecodedBody) {
  // Exactly the number of bytes an error message may show; the case using it sends 7 more, and
  // those must not appear.
  const std::string mib(1024 * 1024, 'x');
  struct Case {
    const char* name;
    RawHttpServer::Script script;
    std::string message;
  };
  // The phrase comes from the status code, so the server's own wording is ignored and a code
  // without a phrase gets a placeholder. Redirect codes the client does not follow, or that lack a
  // location, are reported like other errors. The text is decoded by byte-order mark or charset,
  // and invalid UTF-8 becomes U+FFFD. A body shorter than its declared length shows nothing of
  // what arrived. Where a literal is split after a hex escape, the break keeps the following
  // letter b from being read as another hex digit.
  const std::vector<Case> cases = {
      {"401 with the server's own reason text",
       respond("HTTP/1.1 401 Bad credentials\r\ncontent-length: 6\r\n\r\nDenied"),
       "server returned 401 Unauthorized: Denied"},
      {"503 with an empty body",
       respond("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n"),
       "server returned 503 Service Unavailable: "},
      {"599 has no phrase", respond("HTTP/1.1 599 Busy\r\ncontent-length: 4\r\n\r\nBusy"),
       "server returned 599 <unknown status code>: Busy"},
      {"status line without reason text", respond("HTTP/1.1 404\r\ncontent-length: 2\r\n\r\nno"),
       "server returned 404 Not Found: no"},
      {"304 is not followed", respond("HTTP/1.1 304 Not Modified\r\nlocation: /x\r\n\r\n"),
       "server returned 304 Not Modified: "},
      {"301 without location", respond("HTTP/1.1 301 Moved\r\ncontent-length: 3\r\n\r\nold"),
       "server returned 301 Moved Permanently: old"},
      {"306 has no phrase", respond("HTTP/1.1 306 Switch Proxy\r\ncontent-length: 0\r\n\r\n"),
       "server returned 306 <unknown status code>: "},
      {"JSON document shown verbatim",
       respond("HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\n"
               "content-length: 24\r\n\r\n{\"error\": \"bad\",\n \"n\":1}"),
       "server returned 401 Unauthorized: {\"error\": \"bad\",\n \"n\":1}"},
      {"UTF-16LE with a byte-order mark",
       respond(std::string(
           "HTTP/1.1 400 Bad Request\r\ncontent-length: 8\r\n\r\n\xff\xfeh\0\xe9\0!\0", 56)),
       "server returned 400 Bad Request: h\xc3\xa9!"},
      {"iso-8859-1 charset",
       respond("HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=iso-8859-1\r\n"
               "content-length: 4\r\n\r\ncaf\xe9"),
       "server returned 403 Forbidden: caf\xc3\xa9"},
      {"invalid UTF-8 without a charset",
       respond("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 5\r\n\r\na\xff"
               "b\xc3("),
       "server returned 500 Internal Server Error: a\xef\xbf\xbd"
       "b\xef\xbf\xbd("},
      {"content encoding is not undone",
       respond(
           "HTTP/1.1 502 Bad Gateway\r\ncontent-encoding: gzip\r\ncontent-length: 4\r\n\r\nraw!"),
       "server returned 502 Bad Gateway: raw!"},
      {"chunked body",
       respond("HTTP/1.1 429 Too Many\r\ntransfer-encoding: chunked\r\n\r\n"
               "3\r\nslo\r\n5\r\nw dow\r\n1\r\nn\r\n0\r\n\r\n"),
       "server returned 429 Too Many Requests: slow down"},
      {"body ends before its declared length",
       respond("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 10\r\n\r\nabc"),
       "server returned 500 Internal Server Error: "},
      {"head and body byte by byte",
       [](RawConnection& c, const RecordedRequest&) {
         // Feeding single bytes makes every boundary in the head and body a possible end of a
         // read, so the parser must keep its state between reads.
         c.send_byte_by_byte("HTTP/1.1 418 Teapot\r\ncontent-length: 5\r\n\r\nshort");
       },
       "server returned 418 I'm a teapot: short"},
      {"an error body over 1 MiB shows its first 1 MiB",
       respond("HTTP/1.1 500 Internal Server Error\r\ncontent-length: " +
               std::to_string(mib.size() + 7) + "\r\n\r\n" + mib + "tail!!!"),
       "server returned 500 Internal Server Error: " + mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = latest_version_against(c.script);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), c.message);
  }
}

// The index offered beside the version: only as {"builds":{"linux":{"index":true}}}; any other
// shape offers nothing, never a failure, and the version stands.
TEST(JsonBody, LatestBuildReadsTheIndexOfferOrIgnoresIt) {
  struct Case {
    std::string body;
    bool index;
  };
  // The offer counts only when index is the JSON value true: the string "true" and the number 1 do
  // not. A repeated member on the path, be it builds, linux or index, makes the offer ambiguous
  // and so void, even when both copies agree. Order and unrelated members such as size do not
  // matter.
  const std::vector<Case> cases = {
      {R"({"version":"2"})", false},
      {R"({"version":"2","builds":{"linux":{"index":true}}})", true},
      {R"({"version":"2","builds":{"linux":{"index":false}}})", false},
      {R"({"builds":{"linux":{"size":9,"sha256":"ab","index":true},"macos":{}},"version":"2"})",
       true},
      {R"({"version":"2","builds":{"macos":{"index":true}}})", false},
      {R"({"version":"2","builds":{"linux":{"index":"true"}}})", false},
      {R"({"version":"2","builds":{"linux":{"index":1}}})", false},
      {R"({"version":"2","builds":{"linux":{}}})", false},
      {R"({"version":"2","builds":{"linux":[true]}})", false},
      {R"({"version":"2","builds":[{"linux":{"index":true}}]})", false},
      {R"({"version":"2","builds":null})", false},
      {R"({"version":"2","builds":{"linux":{"index":true,"index":true}}})", false},
      {R"({"version":"2","builds":{"linux":{"index":true},"linux":{"index":true}}})", false},
      {R"({"version":"2","builds":{},"builds":{"linux":{"index":true}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpServer server(respond("HTTP/1.1 200 OK\r\ncontent-length: " +
                                 std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    auto latest = api_client::latest_build("t", server.base_url());
    // Even with an unusable offer the call must succeed, since an optional extra must not cost the
    // caller the version.
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->version, "2");
    EXPECT_EQ(latest->index, c.index);
  }
  // A malformed offer does not rescue a malformed version.
  RawHttpServer server(
      respond("HTTP/1.1 200 OK\r\ncontent-length: "
              "41\r\n\r\n{\"builds\":{\"linux\":{\"index\":true}},\"v\":1}"));
  // The offer in this body is well formed, but there is no version member, so the whole call
  // fails.
  EXPECT_EQ(api_client::latest_build("t", server.base_url()).error(),
            "error decoding response body");
}

TEST(JsonBody, LatestVersionReadsOneObjectWithAStringVersion) {
  struct Case {
    std::string status_line, body;
    std::optional<std::string> version;  // none: "error decoding response body"
  };
  // Valid JSON of 1,048,600 bytes: 1 MiB of padding and 24 bytes around it. It fails for its size
  // alone. An error body over the limit is cut and shown, but a cut success body would no longer
  // be the document that was sent.
  const std::string big = "{\"version\":\"1\",\"pad\":\"" + std::string(1024 * 1024, 'p') + "\"}";
  // Any 2xx status leads to the body being read, so a 204 without one is a decoding error and not
  // an empty version. The member name is case-sensitive, a repeat is refused instead of one copy
  // winning, and nothing but whitespace may follow the object. Spaces inside the version string
  // are kept.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", R"({"version":"2.0.1"})", "2.0.1"},
      {"HTTP/1.1 201 Created", R"({"version":"v"})", "v"},
      {"HTTP/1.1 299 Whatever", R"({"version":"v"})", "v"},
      {"HTTP/1.1 200 OK", " \n{\"build\":7,\"version\":\" Beta \",\"x\":null}\r\n\t", " Beta "},
      {"HTTP/1.1 204 No Content", "", std::nullopt},
      {"HTTP/1.1 200 OK", "", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"version":null})", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"version":3})", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"Version":"1"})", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"version":"1","version":"2"})", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"version":"1"} x)", std::nullopt},
      {"HTTP/1.1 200 OK", R"({"version":"1"}{})", std::nullopt},
      {"HTTP/1.1 200 OK", R"(["version","1"])", std::nullopt},
      {"HTTP/1.1 200 OK", "\"1\"", std::nullopt},
      {"HTTP/1.1 200 OK", "<html>", std::nullopt},
      {"HTTP/1.1 200 OK", "{\"version\":\"\xff\"}", std::nullopt},
      {"HTTP/1.1 200 OK", big, std::nullopt},
  };
  for (const Case& c : cases) {
    // The body is shortened to 60 characters so that a failure in the oversized case does not
    // print a megabyte.
    SCOPED_TRACE(c.status_line + " " + c.body.substr(0, 60));
    auto version = latest_version_against(
        respond(c.status_line + "\r\ncontent-length: " + std::to_string(c.body.size()) +
                "\r\n\r\n" + c.body));
    expect_version_or_decode_error(version, c.version);
  }
}

// The archive the latest version names, when the answer describes it; anything not of the agreed
// form says nothing (and the version is read as ever).
TEST(JsonBody, LatestBuildReadsTheArchiveItNamesOnlyInTheAgreedForm) {
  const std::string hex(64, 'a');
  platform::Sha256Digest digest;
  // The 64 digits of hex decode to 32 bytes of 0xaa, so this is the digest the well-formed case
  // must yield.
  digest.fill(0xaa);
  struct Case {
    std::string builds;  // the member "builds", if any
    std::optional<api_client::PublishedArchive> archive;
  };
  // Size must be a non-negative whole number and the digest exactly 64 lower-case hex digits;
  // hex.substr(1) leaves 63. One wrong part drops the whole archive, so a caller never gets a size
  // without a digest or the reverse.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"({"linux":{"size":123,"sha256":")" + hex + R"(","index":true}})",
       api_client::PublishedArchive{123, digest}},
      {R"({"macos":{"size":123,"sha256":")" + hex + R"("}})", std::nullopt},
      {R"({"linux":{"size":-1,"sha256":")" + hex + R"("}})", std::nullopt},
      {R"({"linux":{"size":"123","sha256":")" + hex + R"("}})", std::nullopt},
      {R"({"linux":{"size":1.5,"sha256":")" + hex + R"("}})", std::nullopt},
      {R"({"linux":{"size":123,"sha256":")" + std::string(64, 'A') + R"("}})", std::nullopt},
      {R"({"linux":{"size":123,"sha256":")" + hex.substr(1) + R"("}})", std::nullopt},
      {R"({"linux":{"size":123}})", std::nullopt},
      {R"({"linux":[123,")" + hex + R"("]})", std::nullopt},
      {R"("linux")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builds);
    // An empty text leaves the member out altogether, while the text null produces "builds":null;
    // both must give no archive.
    const std::string body =
        R"({"version":"1.1")" + (c.builds.empty() ? "" : R"(,"builds":)" + c.builds) + "}";
    RawHttpServer server(respond(
        "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto latest = api_client::latest_build("t", server.base_url());
    ASSERT_TRUE(latest) << latest.error();
    // Checked in each case, so a malformed description is shown not to affect the version beside
    // it.
    EXPECT_EQ(latest->version, "1.1");
    EXPECT_EQ(latest->archive, c.archive);
  }
}

TEST(JsonBody, BodiesThatBreakOffOrArriveInPieces) {
  struct Case {
    const char* name;
    RawHttpServer::Script script;
    std::optional<std::string> version;
  };
  // The two cut-off cases deliver a whole JSON object of 15 bytes and still fail: one declares 40
  // bytes, the other lacks the final zero-size chunk. Completeness is judged by the framing, not
  // by whether the text happens to parse. With neither a length nor chunks, the close of the
  // connection is the proper end of the body, so that case succeeds. Interim 1xx heads are passed
  // over until the real one arrives.
  const std::vector<Case> cases = {
      {"chunked",
       respond("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
               "5\r\n{\"ver\r\nb\r\nsion\":\"9\"}\r\n0\r\n\r\n"),
       "9"},
      {"byte by byte",
       [](RawConnection& c, const RecordedRequest&) {
         c.send_byte_by_byte("HTTP/1.1 200 OK\r\ncontent-length: 15\r\n\r\n{\"version\":\"b\"}");
       },
       "b"},
      {"after interim 1xx heads",
       respond("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\ncontent-length: 15\r\n\r\n{\"version\":\"i\"}"),
       "i"},
      {"until the connection closes",
       respond("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n{\"version\":\"c\"}"), "c"},
      {"cut off before the declared length",
       respond("HTTP/1.1 200 OK\r\ncontent-length: 40\r\n\r\n{\"version\":\"1\"}"), std::nullopt},
      {"chunked and cut off",
       respond("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nf\r\n{\"version\":\"1\"}\r\n"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = latest_version_against(c.script);
    expect_version_or_decode_error(version, c.version);
  }
}

TEST(ResponseHead, EndlessHeadsEndTheCall) {
  auto endless = [](std::string start, std::string line) -> RawHttpServer::Script {
    // Captures copies, because the script runs after the enclosing call has returned and its
    // parameters are gone.
    return [start, line](RawConnection& c, const RecordedRequest&) {
      c.send(start);
      // Built from whole lines, so repeated blocks join without a broken line: 2341 filler lines
      // of 28 bytes make 65,548 bytes, the first size to reach 64 KiB.
      std::string block;
      while (block.size() < 64 * 1024) block += line;
      for (int i = 0; i < 40; ++i) c.send(block);  // 2.5 MiB, then the head would go on
    };
  };
  // One head that never reaches its empty line, which the client must give up on instead of
  // buffering without end.
  RawHttpServer headers(endless("HTTP/1.1 200 OK\r\n", "x-filler: 0123456789abcdef\r\n"));
  auto version = api_client::latest_version("t", headers.base_url());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(),
            "error sending request for url (" + headers.base_url() + "/client/latest)");

  // Each interim head here is complete and just 25 bytes long, so a limit on the size of a single
  // head would never stop it. The limit has to cover the whole run of heads.
  RawHttpServer interim(endless("", "HTTP/1.1 100 Continue\r\n\r\n"));
  version = api_client::latest_version("t", interim.base_url());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(),
            "error sending request for url (" + interim.base_url() + "/client/latest)");
}

TEST(JsonBody, SignInNeedsBothTokensAsStrings) {
  struct Case {
    std::string body;
    std::optional<AuthTokens> tokens;
  };
  // Member order and extra members such as user do not matter. A missing, null, non-string or
  // repeated token fails the whole sign-in, so the caller never receives half a pair.
  const std::vector<Case> cases = {
      {R"({"access":"A","refresh":"R","user":{"id":1}})", AuthTokens{"A", "R"}},
      {R"({"refresh":"R","access":"A"})", AuthTokens{"A", "R"}},
      {R"({"access":"A"})", std::nullopt},
      {R"({"access":null,"refresh":"R"})", std::nullopt},
      {R"({"access":"A","refresh":"R","refresh":"S"})", std::nullopt},
      {R"({"access":"A","refresh":["R"]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpServer server(respond("HTTP/1.1 201 Created\r\ncontent-length: " +
                                 std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    auto tokens = api_client::login("u", "p", server.base_url());
    if (c.tokens) {
      ASSERT_TRUE(tokens) << tokens.error();
      EXPECT_EQ(*tokens, *c.tokens);
    } else {
      ASSERT_FALSE(tokens);
      EXPECT_EQ(tokens.error(), "error decoding response body");
    }
  }
}

// A peer that goes silent ends the call with the text of the stage it stalled in.
TEST(SilentPeer, StallEndsTheCallWithTheTextOfItsStage) {
  auto stall = [](std::string sent) -> RawHttpServer::Script {
    return [sent](RawConnection& c, const RecordedRequest&) {
      c.send(sent);
      // Keeps the connection open and silent. Returning at once would close it, and the case would
      // then test a cut-off response instead of a stall. The 5 seconds exceed the 3 allowed below,
      // so a client that waits for the peer to close fails the test.
      c.wait_for_close(std::chrono::seconds(5));
    };
  };
  struct Case {
    const char* name;
    RawHttpServer::Script script;
    std::string message;  // {url} for the request URL
  };
  // Silence before the end of the head counts as a sending error, and silence in a success body as
  // a decoding error. In an error body the status is already known and is still reported, but the
  // 7 bytes that came of the promised 30 are left out.
  const std::vector<Case> cases = {
      {"never answers", stall(""), "error sending request for url ({url})"},
      {"stops inside the head", stall("HTTP/1.1 200 OK\r\ncontent-le"),
       "error sending request for url ({url})"},
      {"stops inside a success body", stall("HTTP/1.1 200 OK\r\ncontent-length: 30\r\n\r\n{\"ver"),
       "error decoding response body"},
      {"stops inside an error body",
       stall("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 30\r\n\r\npartial"),
       "server returned 500 Internal Server Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(c.script);
    const auto started = std::chrono::steady_clock::now();
    // One-second timeouts keep the test short, and the bound of 3 seconds leaves room for a slow
    // machine.
    auto version = api_client::latest_version(
        "t", server.base_url(), http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_FALSE(version);
    std::string expected = c.message;
    // The two cases that stall in a body have no placeholder, and replace would throw on npos. The
    // 5 is the length of {url}.
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, server.base_url() + "/client/latest");
    EXPECT_EQ(version.error(), expected);
  }
}

}  // namespace
}  // namespace cairnlight
