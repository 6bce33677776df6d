/*
 * Builds the request value for several byte ranges, finds the boundary in the answer's content
 * type, and cuts the multipart body into parts with a state machine whose input may be split at
 * any point. feed() copies body bytes straight into the current part where it can and leaves heads
 * and delimiters to step(), which parses them out of `pending_`. A part's length comes from its
 * range, not from a search for the boundary, so boundary text inside the data is harmless. A body
 * that merely stops early raises no error here; only complete() tells.
 */
#include "platform/http/byteranges.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace cairnlight::http {

namespace {

// A part's head, or what may come before the first delimiter, beyond this is not byteranges.
constexpr std::size_t kMaxHead = 8192;

std::optional<std::uint64_t> number(std::string_view text) {
  return platform::parse_decimal<std::uint64_t>(text);
}

// "bytes A-B/TOTAL"
std::optional<RangePart> parse_part_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  auto total = number(value.substr(slash + 1));
  // With first <= last < total, the length last - first + 1 is at least 1 and cannot overflow.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  RangePart part;
  part.first = *first, part.last = *last, part.total = *total;
  return part;
}

}  // namespace

// Both ends are inclusive: {0, 99} and {200, 299} give "bytes=0-99,200-299". An empty span leaves
// a bare "bytes=".
std::string range_header_value(std::span<const ByteRange> ranges) {
  std::string value = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) value += ',';
    value += std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].last);
  }
  return value;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (platform::ascii_lower(platform::trim(content_type.substr(0, semicolon))) !=
      "multipart/byteranges")
    return std::nullopt;
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon);
  // `rest` starts with a ';' on every pass, because the cut below keeps the next one. The first
  // boundary parameter decides: an unusable one ends the search.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    const auto next = rest.find(';');
    std::string_view parameter = platform::trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        platform::ascii_lower(platform::trim(parameter.substr(0, equals))) != "boundary")
      continue;
    std::string_view boundary = platform::trim(parameter.substr(equals + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    // RFC 2046: 1 to 70 characters, none of them a control character.
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    for (unsigned char c : boundary)
      if (c < 0x20 || c == 0x7f) return std::nullopt;
    return std::string(boundary);
  }
  return std::nullopt;
}

ByterangesReader::ByterangesReader(std::string boundary, std::uint64_t max_part, OnPart on_part)
    : delimiter_("--" + boundary), max_part_(max_part), on_part_(std::move(on_part)) {}

std::expected<void, std::string> ByterangesReader::feed(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (state_ == State::kEnd) return {};  // the epilogue
    // step() takes in all it holds before it waits for more body, so `pending_` is empty whenever
    // a call starts inside a body, and large parts skip the extra copy.
    if (state_ == State::kBody && pending_.empty()) {
      const std::size_t take = std::size_t(std::min<std::uint64_t>(part_left_, bytes.size()));
      part_.bytes.insert(part_.bytes.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
      part_left_ -= take;
      bytes = bytes.subspan(take);
      if (part_left_ == 0) state_ = State::kDelimiter;
      continue;
    }
    pending_.append(bytes.data(), bytes.size());
    bytes = {};
    if (auto stepped = step(); !stepped) return stepped;
  }
  return {};
}

// Consumes what it can of `pending_`; stops when it needs more bytes.
std::expected<void, std::string> ByterangesReader::step() {
  // Consumed bytes are only counted here and erased once at the end, so the views into `pending_`
  // stay valid throughout the loop.
  std::size_t at = 0;
  auto left = [&] { return std::string_view(pending_).substr(at); };
  std::expected<void, std::string> result;
  while (result) {
    std::string_view rest = left();
    if (state_ == State::kEnd) break;
    if (state_ == State::kPreamble) {
      // The first delimiter opens a line: at the start, or after a CRLF.
      auto found = rest.starts_with(delimiter_) ? 0 : rest.find("\r\n" + delimiter_);
      // Nothing is consumed while searching, so a delimiter split between two calls is found once
      // its remainder arrives.
      if (found == std::string_view::npos) {
        if (rest.size() > kMaxHead) result = std::unexpected("no multipart boundary");
        break;
      }
      // For the delimiter "--abc" after "x\r\n", found is 1 and the position moves by 1 + 2 + 5 =
      // 8.
      at += found + (rest.starts_with(delimiter_) ? 0 : 2) + delimiter_.size();
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        at += 2;
        state_ = State::kEnd;
        continue;
      }
      // Transport padding, then the line's end.
      const auto end = rest.find("\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHead) result = std::unexpected("a malformed multipart delimiter");
        break;
      }
      // Catches a longer boundary that merely begins with ours: "--abcd" leaves a "d" here.
      if (rest.substr(0, end).find_first_not_of(" \t") != std::string_view::npos) {
        result = std::unexpected("a malformed multipart delimiter");
        break;
      }
      at += end + 2;
      state_ = State::kHead;
    } else if (state_ == State::kHead) {
      const auto end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHead) result = std::unexpected("a multipart head too long");
        break;
      }
      std::optional<RangePart> range;
      // Keeps the last header's CRLF, so every line in the loop has an end to find and `line_end`
      // is never npos.
      std::string_view head = rest.substr(0, end + 2);
      while (!head.empty()) {
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (platform::ascii_lower(platform::trim(line.substr(0, colon))) == "content-range")
          range = parse_part_range(platform::trim(line.substr(colon + 1)));
      }
      // Must come before the reserve below, or a peer's claimed range could demand any amount of
      // memory. With a limit of 64, "bytes 0-99/1000" claims 100 and is refused.
      if (!range || range->last - range->first + 1 > max_part_) {
        result = std::unexpected("a multipart part without a usable range");
        break;
      }
      at += end + 4;
      part_ = std::move(*range);
      part_left_ = part_.last - part_.first + 1;
      part_.bytes.reserve(std::size_t(part_left_));
      state_ = State::kBody;
    } else if (state_ == State::kBody) {
      const std::size_t take = std::size_t(std::min<std::uint64_t>(part_left_, rest.size()));
      part_.bytes.insert(part_.bytes.end(), rest.begin(), rest.begin() + std::ptrdiff_t(take));
      part_left_ -= take;
      at += take;
      if (part_left_ != 0) break;
      state_ = State::kDelimiter;
    } else {  // kDelimiter: CRLF, the delimiter, and "--" or the next line
      const std::size_t needed = 2 + delimiter_.size() + 2;
      // For "--abc" this waits for 2 + 5 + 2 = 9 bytes; the last two are left for the next state
      // to read.
      if (rest.size() < needed) break;
      if (!rest.starts_with("\r\n") || rest.substr(2, delimiter_.size()) != delimiter_) {
        result = std::unexpected("a multipart part longer than its range, or another boundary");
        break;
      }
      at += 2 + delimiter_.size();
      // The part is moved out and the reader reset before the callback runs, so the callback may
      // take the bytes from its reference.
      RangePart part = std::move(part_);
      part_ = RangePart{};
      state_ = State::kAfterDelimiter;
      result = on_part_(part);
    }
  }
  pending_.erase(0, at);
  return result;
}

}  // namespace cairnlight::http
