// Many ranges in one request: the Range header that asks for them, and the multipart/byteranges
// body that answers, read as it streams. Each part is handed over only once the delimiter after it
// has arrived intact, so a part cut short, longer than its Content-Range says or followed by
// another boundary is never taken.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cairnlight::http {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// "bytes=A-B,C-D,…"
std::string range_header_value(std::span<const ByteRange> ranges);

// The boundary of a "multipart/byteranges; boundary=…" content type (quoted or not); nothing for
// any other type or an unusable boundary.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// One part: its Content-Range and its bytes.
struct RangePart {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  std::vector<char> bytes;
};

class ByterangesReader {
 public:
  // `on_part` gets each complete part in the order it came; an error stops the reading with it.
  // `max_part` bounds what one part may claim to hold (what was asked for, at most).
  using OnPart = std::function<std::expected<void, std::string>(RangePart&)>;
  ByterangesReader(std::string boundary, std::uint64_t max_part, OnPart on_part);

  std::expected<void, std::string> feed(std::span<const char> bytes);
  // Whether the body ended with the closing delimiter (what follows it is ignored).
  bool complete() const { return state_ == State::kEnd; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kBody, kDelimiter, kEnd };
  std::expected<void, std::string> step();

  std::string delimiter_;  // "--" + boundary
  std::uint64_t max_part_;
  OnPart on_part_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet consumed (heads and delimiters only)
  RangePart part_;
  std::uint64_t part_left_ = 0;
};

}  // namespace cairnlight::http
