#include "range_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ascii.hpp"
#include "platform/fs.hpp"
#include "records.hpp"

namespace cairnlight::ranges {

namespace {

Problem changed(std::string why) {
  return Problem{Problem::kChanged, std::move(why)};
}

Problem error(std::string message) {
  return Problem{Problem::kError, std::move(message)};
}

Problem stopped() {
  return Problem{Problem::kStopped, std::string(kUnpackingStopped)};
}

std::string_view opaque_tag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  return platform::parse_decimal<std::uint64_t>(text);
}

http::Request ranged(const http::Request& download, std::uint64_t first, std::uint64_t last,
                     const Validator* validator) {
  http::Request request = download;
  request.headers.push_back(
      {"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)});
  if (validator && validator->is_strong_etag())
    request.headers.push_back({"if-range", validator->value});
  return request;
}

// Whether `head` is exactly the part [first, last] of the archive we know.
std::expected<void, Problem> check_part(const http::ResponseHead& head, std::uint64_t first,
                                        std::uint64_t last, std::uint64_t total,
                                        const Validator& validator) {
  if (head.status != 206)
    return std::unexpected(changed("status " + std::to_string(head.status) + " for a range"));
  auto range = parse_content_range(head.header("content-range").value_or(""));
  if (!range || range->first != first || range->last != last || range->total != total)
    return std::unexpected(changed("another range than asked for"));
  if (!validator.matches(head.header(validator.header)))
    return std::unexpected(changed("another build"));
  return {};
}

// One part of the archive read whole into memory (the directory and what the end records need).
class PartHandler : public http::ResponseHandler {
 public:
  PartHandler(std::uint64_t first, std::uint64_t last, std::uint64_t total,
              const Validator& validator)
      : first_(first), last_(last), total_(total), validator_(validator) {}

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    if (auto ok = check_part(head, first_, last_, total_, validator_); !ok) {
      problem_ = ok.error();
      return std::unexpected(problem_->message);
    }
    // The part is asked for by its size: held once, not grown into.
    bytes_.reserve(std::size_t(last_ - first_ + 1));
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (bytes_.size() + chunk.size() > last_ - first_ + 1) {
      problem_ = changed("a longer body than the range");
      return std::unexpected(problem_->message);
    }
    http::append_body(bytes_, chunk);
    return http::BodyStep::kContinue;
  }

  std::optional<Problem> problem_;
  std::vector<std::uint8_t> bytes_;

 private:
  std::uint64_t first_, last_, total_;
  const Validator& validator_;
};

std::expected<std::vector<std::uint8_t>, Problem> fetch_part(http::Session& session,
                                                             const http::Request& download,
                                                             std::uint64_t at, std::size_t count,
                                                             std::uint64_t total,
                                                             const Validator& validator) {
  if (count == 0) return std::vector<std::uint8_t>();
  PartHandler handler(at, at + count - 1, total, validator);
  auto end = session.exchange(ranged(download, at, at + count - 1, &validator), handler);
  if (handler.problem_) return std::unexpected(*handler.problem_);
  if (!end) return std::unexpected(error(end.error()));
  if (*end == http::BodyEnd::kBrokenOff)
    return std::unexpected(error(std::string(http::kDecodeError)));
  if (handler.bytes_.size() != count)
    return std::unexpected(changed("a shorter body than the range"));
  return std::move(handler.bytes_);
}

// The first response: a part (the tail) kept here, anything else handed to the whole-archive
// download.
class TailHandler : public http::ResponseHandler {
 public:
  explicit TailHandler(api_client::BuildDownload& whole) : whole_(whole) {}

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    head_ = head;
    if (head.status == 206) return {};
    return whole_.handler().on_head(head);
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (head_.status != 206) return whole_.handler().on_chunk(chunk);
    if (bytes_.size() + chunk.size() > kTailRequest) {
      too_long_ = true;
      return http::BodyStep::kStop;
    }
    http::append_body(bytes_, chunk);
    return http::BodyStep::kContinue;
  }

  http::ResponseHead head_;
  std::vector<std::uint8_t> bytes_;
  bool too_long_ = false;

 private:
  api_client::BuildDownload& whole_;
};

}  // namespace

bool Validator::matches(std::optional<std::string_view> later) const {
  if (!later) return false;
  // A weak ETag turns strong once the server trusts the file to stay (Apache, a second after
  // it was written): the same tag either way.
  if (weak) return opaque_tag(*later) == opaque_tag(value);
  return *later == value;
}

std::optional<Validator> validator_of(const http::ResponseHead& head) {
  auto etag = head.header("etag");
  if (etag && !etag->empty() && !etag->starts_with("W/"))
    return Validator{"etag", std::string(*etag)};
  // A weak ETag may stay the same over different bytes: a date, when there is one, is better.
  if (auto modified = head.header("last-modified"); modified && !modified->empty())
    return Validator{"last-modified", std::string(*modified)};
  if (etag && !opaque_tag(*etag).empty()) return Validator{"etag", std::string(*etag), true};
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = parse_number(value.substr(0, dash));
  auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
  auto total = parse_number(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::variant<RemoteDirectory, WholeArchive, Problem> read_directory(
    http::Session& session, http::Request& download, api_client::BuildDownload& whole) {
  http::Request tail_request = download;
  tail_request.headers.push_back({"range", "bytes=-" + std::to_string(kTailRequest)});
  TailHandler tail(whole);
  auto end = session.exchange(tail_request, tail);
  if (end && tail.head_.status != 206) return WholeArchive{whole.finish(end)};
  if (!end) return error(end.error());
  if (*end == http::BodyEnd::kBrokenOff) return error(std::string(http::kDecodeError));

  auto range = parse_content_range(tail.head_.header("content-range").value_or(""));
  if (!range || tail.too_long_ || range->last + 1 != range->total ||
      range->first != range->total - std::min(kTailRequest, range->total) ||
      tail.bytes_.size() != range->last - range->first + 1)
    return changed("another range than asked for");
  auto validator = validator_of(tail.head_);
  if (!validator) return Problem{Problem::kWhole, "no validator"};
  // The rest goes straight to where the download was redirected (a static host, say), without
  // a round trip through the backend each time; the validator still ties it to this build.
  if (const auto& redirect = session.last_redirect()) {
    download.url = redirect->url;
    if (!redirect->same_origin) download.bearer_token.reset();
  }

  RemoteDirectory remote;
  remote.size = range->total;
  remote.validator = *validator;
  const std::uint64_t tail_at = range->first;
  const std::vector<std::uint8_t>& tail_bytes = tail.bytes_;
  std::optional<Problem> problem;
  // The bytes at [at, at + count): from the tail when they lie in it, else from the server.
  auto bytes_at = [&](std::uint64_t at,
                      std::size_t count) -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (at >= tail_at && at - tail_at <= tail_bytes.size() &&
        tail_bytes.size() - (at - tail_at) >= count) {
      auto from = tail_bytes.begin() + std::ptrdiff_t(at - tail_at);
      return std::vector<std::uint8_t>(from, from + std::ptrdiff_t(count));
    }
    if (at > remote.size || remote.size - at < count)
      return std::unexpected(std::string(zip::kIoPrefix) + platform::system_error_text(EIO));
    auto part = fetch_part(session, download, at, count, remote.size, remote.validator);
    if (!part) {
      problem = part.error();
      return std::unexpected(part.error().message);
    }
    return std::move(*part);
  };

  auto records = zip::find_end_records(tail_bytes, tail_at, bytes_at);
  if (problem) return *problem;
  if (!records) return error(records.error());
  auto directory_bytes = bytes_at(records->directory_offset, std::size_t(records->directory_size));
  if (problem) return *problem;
  if (!directory_bytes) return error(directory_bytes.error());
  auto directory = zip::Directory::parse(std::move(*directory_bytes), *records);
  if (!directory) return error(directory.error());
  remote.directory = std::move(*directory);
  remote.directory_offset = records->directory_offset;
  return remote;
}

namespace {

// Spans up to this size are read whole into memory by whichever connection is free, and handed
// on in order; a larger one is streamed into the queue by its connection once every span before
// it has been handed on (it waits before asking, so no connection stalls mid-body).
constexpr std::uint64_t kBufferedSpan = std::uint64_t(1) << 20;
// How far past the span being handed on a connection may start: bounds the spans held in memory.
constexpr std::size_t kAhead = 2 * kConnections;

// What the connections share: which span is next to ask for and to hand on, the first failure in
// archive order, and the progress reported.
struct Fetch {
  Fetch(std::span<const Span> all, ChunkQueue& to, const FrontEnd& front_end)
      : spans(all), queue(to), app(front_end) {}

  std::span<const Span> spans;
  ChunkQueue& queue;
  const FrontEnd& app;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // to ask for
  std::size_t head = 0;  // to hand on
  std::size_t failed_at = SIZE_MAX;
  std::optional<Problem> problem;
  DownloadProgress progress;

  // Whether span `index` is still wanted (no span before it failed).
  bool wanted(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < failed_at;
  }
  // Waits until span `index` is the one to hand on; false when it is no longer wanted.
  bool wait_for_turn(std::size_t index) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return head == index || failed_at < index; });
    return index < failed_at;
  }
  void handed_on(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      head = index + 1;
    }
    changed.notify_all();
  }
  void fail(std::size_t index, Problem why) {
    {
      std::lock_guard lock(mutex);
      if (index < failed_at) failed_at = index, problem = std::move(why);
    }
    changed.notify_all();
  }
  // Emitted in order under the lock, so the figures only grow.
  void received(std::size_t bytes) {
    std::lock_guard lock(mutex);
    progress.downloaded += bytes;
    app.emit("download-progress", to_json(progress));
  }
};

// One span's body: into the queue as it comes (its turn has come), or into memory.
class SpanHandler : public http::ResponseHandler {
 public:
  SpanHandler(Fetch& fetch, std::size_t index, std::uint64_t total, const Validator& validator,
              bool streamed)
      : fetch_(fetch),
        index_(index),
        span_(fetch.spans[index]),
        total_(total),
        validator_(validator),
        streamed_(streamed) {}

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    if (auto ok = check_part(head, span_.begin, span_.end - 1, total_, validator_); !ok) {
      problem_ = ok.error();
      return std::unexpected(problem_->message);
    }
    if (!streamed_) bytes_.reserve(std::size_t(span_.end - span_.begin));
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (received_ + chunk.size() > span_.end - span_.begin) {
      problem_ = changed("a longer body than the range");
      return std::unexpected(problem_->message);
    }
    if (streamed_ ? !fetch_.queue.push(span_.begin + received_, chunk) : !fetch_.wanted(index_)) {
      problem_ = stopped();
      return std::unexpected(problem_->message);
    }
    if (!streamed_) bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    received_ += chunk.size();
    fetch_.received(chunk.size());
    return http::BodyStep::kContinue;
  }

  std::optional<Problem> problem_;
  std::uint64_t received_ = 0;
  std::vector<char> bytes_;  // when not streamed

 private:
  Fetch& fetch_;
  std::size_t index_;
  const Span& span_;
  std::uint64_t total_;
  const Validator& validator_;
  bool streamed_;
};

// One connection's work: the next spans in turn, until none is left or one failed before them.
void fetch_on(http::Session& session, Fetch& fetch, const http::Request& download,
              const Validator& validator, std::uint64_t archive_size) {
  while (true) {
    std::size_t index;
    {
      std::unique_lock lock(fetch.mutex);
      fetch.changed.wait(lock, [&] {
        return fetch.next >= fetch.spans.size() || fetch.next >= fetch.failed_at ||
               fetch.next < fetch.head + kAhead;
      });
      if (fetch.next >= fetch.spans.size() || fetch.next >= fetch.failed_at) return;
      index = fetch.next++;
    }
    const Span& span = fetch.spans[index];
    const bool streamed = span.end - span.begin > kBufferedSpan;
    if (streamed && !fetch.wait_for_turn(index)) return;
    SpanHandler handler(fetch, index, archive_size, validator, streamed);
    auto end = session.exchange(ranged(download, span.begin, span.end - 1, &validator), handler);
    std::optional<Problem> problem = handler.problem_;
    if (!problem && !end) problem = error(end.error());
    if (!problem && *end == http::BodyEnd::kBrokenOff)
      problem = error(std::string(http::kDecodeError));
    if (!problem && handler.received_ != span.end - span.begin)
      problem = changed("a shorter body than the range");
    // What arrived after a head that checked out is handed on even when the body then failed, as a
    // streamed span's bytes are: a run cut short keeps the entries it could finish.
    if (!streamed && !handler.bytes_.empty()) {
      if (!fetch.wait_for_turn(index)) return;
      if (!fetch.queue.push(span.begin, handler.bytes_)) return fetch.fail(index, stopped());
    }
    if (problem) return fetch.fail(index, std::move(*problem));
    fetch.handed_on(index);
  }
}

}  // namespace

std::expected<void, Problem> fetch_spans(http::Session& session, const http::Request& download,
                                         const Validator& validator, std::uint64_t archive_size,
                                         std::span<const Span> spans, ChunkQueue& queue,
                                         const FrontEnd& app) {
  Fetch fetch(spans, queue, app);
  for (const Span& span : spans) fetch.progress.total += span.end - span.begin;
  // The other connections are opened only when there is more than one span to ask for.
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < std::min(kConnections, spans.size()); ++i)
    others.emplace_back([&] {
      http::Session own;
      fetch_on(own, fetch, download, validator, archive_size);
    });
  fetch_on(session, fetch, download, validator, archive_size);
  for (std::thread& thread : others) thread.join();
  queue.close();
  if (fetch.problem) return std::unexpected(*fetch.problem);
  return {};
}

}  // namespace cairnlight::ranges
