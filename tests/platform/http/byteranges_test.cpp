// multipart/byteranges read as it streams: the same parts however the body is split, and no part
// taken that its delimiter does not close as the head named it.
#include <gtest/gtest.h>

#include "platform/http/byteranges.hpp"

namespace cairnlight {
namespace {

// Two parts (bytes 2-5 and 10-12 of 20) with delimiters of `written`, transport padding after
// the second, and `extra` bytes in the second part beyond its range.
std::string body_of(const std::string& written, const std::string& extra = "") {
  // The first part's header block runs to offset 66 for "B42", its four bytes to 70, and "klm"
  // ends at 117 when `extra` is empty; cases that cut the body by length depend on these offsets.
  // The two parts spell the range header in different letter case on purpose of coverage: both
  // must be found.
  return "\r\n--" + written +
         "\r\ncontent-type: text/plain\r\ncontent-range: bytes 2-5/20\r\n\r\n" + "cdef" + "\r\n--" +
         written + "  \r\nContent-Range: bytes 10-12/20\r\n\r\n" + "klm" + extra + "\r\n--" +
         written + "--\r\n";
}

// Outcome of one run of the reader, kept as plain text so that a whole run compares with one
// expected list.
struct Read {
  std::vector<std::string> parts;  // "FIRST-LAST/TOTAL:bytes"
  std::optional<std::string> error;
  bool complete = false;
};

// `piece` must not be zero, or the loop below would never advance. The limit of 100 given to the
// reader is far above the 4 and 3 bytes of body_of, but below the 200 bytes that a range of 0-199
// claims.
Read read(const std::string& boundary, const std::string& body, std::size_t piece) {
  Read out;
  http::ByterangesReader reader(boundary, 100, [&](http::RangePart& part) {
    out.parts.push_back(std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
                        std::to_string(part.total) + ":" +
                        std::string(part.bytes.begin(), part.bytes.end()));
    // Accepting each part leaves the reader as the only source of errors in these tests.
    return std::expected<void, std::string>();
  });
  // Feeding stops at the first error; the min() shortens the last slice when `piece` does not
  // divide the body evenly.
  for (std::size_t at = 0; at < body.size() && !out.error; at += piece) {
    auto fed = reader.feed(std::span(body).subspan(at, std::min(piece, body.size() - at)));
    if (!fed) out.error = fed.error();
  }
  out.complete = reader.complete();
  return out;
}

TEST(Byteranges, PartsAreTheSameHoweverTheBodyIsSplit) {
  const std::string body = body_of("B42");
  // One byte at a time puts a feed boundary inside each line break, delimiter and header;
  // body.size() gives the whole body in a single feed.
  for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), body.size()}) {
    SCOPED_TRACE(piece);
    Read got = read("B42", body, piece);
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.parts, (std::vector<std::string>{"2-5/20:cdef", "10-12/20:klm"}));
  }
}

TEST(Byteranges, APartNotClosedAsItsHeadSaysIsNeverTaken) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t parts_taken;
  };
  // A part counts only once its following delimiter has been seen. With "x" added, four bytes
  // stand where 10-12 allows three, so just the first part is taken. The cut at 120 ends after
  // "klm" and "\r\n-", one dash into the closing delimiter, so "klm" is complete in length yet
  // still not taken.
  const Case cases[] = {
      {"another boundary", body_of("B43"), 0},
      {"a part longer than its range", body_of("B42", "x"), 1},
      {"cut short before the closing delimiter", body_of("B42").substr(0, 120), 1},
      {"a part without a range", "\r\n--B42\r\ncontent-type: text/plain\r\n\r\ncdef\r\n--B42--\r\n",
       0},
      {"a part claiming more than asked", "--B42\r\ncontent-range: bytes 0-199/400\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t(1), c.body.size()}) {
      Read got = read("B42", c.body, piece);
      // Only completeness and the part count are compared, so a case may end in an error or simply
      // run out of body.
      EXPECT_FALSE(got.complete);
      EXPECT_EQ(got.parts.size(), c.parts_taken);
    }
  }
}

TEST(Byteranges, BoundaryOfTheContentType) {
  EXPECT_EQ(http::byteranges_boundary("multipart/byteranges; boundary=00000000042"), "00000000042");
  // The type and the parameter name match in any letter case, other parameters are skipped, and
  // quotes are removed while the space inside them stays.
  EXPECT_EQ(http::byteranges_boundary("Multipart/ByteRanges;charset=x; Boundary=\"a b\""), "a b");
  EXPECT_EQ(http::byteranges_boundary("multipart/byteranges"), std::nullopt);
  EXPECT_EQ(http::byteranges_boundary("multipart/mixed; boundary=x"), std::nullopt);
  EXPECT_EQ(http::byteranges_boundary("multipart/byteranges; boundary="), std::nullopt);
  // RFC 2046 limits a boundary to 70 characters, so 71 is the shortest length to be refused.
  EXPECT_EQ(http::byteranges_boundary("multipart/byteranges; boundary=" + std::string(71, 'a')),
            std::nullopt);
  EXPECT_EQ(http::range_header_value(std::vector<http::ByteRange>{{0, 9}, {20, 29}}),
            "bytes=0-9,20-29");
}

}  // namespace
}  // namespace cairnlight
