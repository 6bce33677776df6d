#include "range_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ascii.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/http/byteranges.hpp"
#include "platform/http/url.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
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

// A large directory is read in this many parts at once, over as many connections: one range of
// many megabytes over one new connection spends most of its time in the sender's slow start.
constexpr std::uint64_t kParallelDirectory = std::uint64_t(1) << 20;

std::expected<std::vector<std::uint8_t>, Problem> fetch_in_parts(
    http::Session& session, const http::Request& download, std::uint64_t at, std::size_t count,
    std::uint64_t total, const Validator& validator) {
  if (count < kParallelDirectory) return fetch_part(session, download, at, count, total, validator);
  const std::size_t parts = kConnections;
  const std::size_t each = (count + parts - 1) / parts;
  std::vector<std::expected<std::vector<std::uint8_t>, Problem>> got(parts);
  std::vector<std::thread> others;
  // The same connections then serve the spans.
  std::span<http::Session> companions = session.companions(parts - 1);
  for (std::size_t i = 1; i < parts; ++i)
    others.emplace_back([&, i] {
      const std::size_t from = std::min(count, i * each);
      got[i] = fetch_part(companions[i - 1], download, at + from,
                          std::min(count, from + each) - from, total, validator);
    });
  got[0] = fetch_part(session, download, at, std::min(count, each), total, validator);
  for (std::thread& thread : others) thread.join();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count);
  for (auto& part : got) {
    if (!part) return std::unexpected(part.error());
    bytes.insert(bytes.end(), part->begin(), part->end());
  }
  return bytes;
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
    auto part = fetch_in_parts(session, download, at, count, remote.size, remote.validator);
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
// Buffered spans next to each other in the list are asked for in one request of many ranges
// where the host answers those exactly: up to this many ranges and bytes a request, so that a
// few connections keep the link full without a round trip per span. Below Apache's default
// MaxRanges (200, beyond which it answers the whole file), and a Range header of at most about
// 5 KB with archive offsets of ten digits (servers take 8 KB a header line).
constexpr std::size_t kRangesPerRequest = 128;
constexpr std::uint64_t kBytesPerRequest = std::uint64_t(2) << 20;
// A host not known yet is asked a few ranges in one request first, by one connection while the
// others go on one range a request: a host that refuses costs those few spans asked again.
constexpr std::size_t kProbeRanges = 4;
// How far past the span being handed on a connection may start: bounds the spans held in memory.
constexpr std::size_t kAhead = 2 * kMostConnections * kRangesPerRequest;

// What a host did with a request for many ranges. Learnt per host for the process: a host that
// answered one such request with anything but the exact parts asked for (a whole-object 200 as
// S3 does, a 416 as Varnish does, only the first range, parts missing or out of order) is asked
// one range a request from then on.
enum class Multirange { kUnknown, kExact, kRefused };

struct HostTable {
  std::mutex mutex;
  std::map<std::string, Multirange> hosts;
};

HostTable& host_table() {
  static HostTable table;
  return table;
}

std::string origin_of(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed) return std::string(url);
  return parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->port);
}

Multirange multirange_of(const std::string& origin) {
  HostTable& table = host_table();
  std::lock_guard lock(table.mutex);
  auto found = table.hosts.find(origin);
  return found == table.hosts.end() ? Multirange::kUnknown : found->second;
}

void learn_multirange(const std::string& origin, Multirange what) {
  HostTable& table = host_table();
  std::lock_guard lock(table.mutex);
  Multirange& known = table.hosts[origin];
  // Refused once is refused for good: a host that mixes its answers is not one to rely on.
  if (known != Multirange::kRefused) known = what;
}

// What the connections share: which span is next to ask for and to hand on, the first failure in
// archive order, and the progress reported.
struct Fetch {
  Fetch(std::span<const Span> all, ChunkQueue& to, const FrontEnd& front_end)
      : spans(all), queue(to), app(front_end) {}

  std::span<const Span> spans;
  ChunkQueue& queue;
  const FrontEnd& app;
  std::string origin;  // of the download URL: what multirange answers are learnt for
  // Where a streamed span's bytes are kept as they arrive (no folder: nowhere), the files of
  // this build found there, and the tag that names this build in their names.
  struct Kept {
    std::string name;
    std::uint64_t begin = 0;
    std::uint64_t size = 0;
  };
  platform::UniqueFd partials;
  std::string tag;
  std::vector<Kept> kept;
  bool probing = false;  // a request of a few ranges is out to learn what the host does
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // to ask for
  std::size_t head = 0;  // to hand on
  std::size_t failed_at = SIZE_MAX;
  std::optional<Problem> problem;
  DownloadProgress progress;
  ConnectionLimit connections;  // how many connections take spans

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
  // Emitted in order under the lock, so the figures only grow. Bytes read back from a kept part
  // (`network` false) say nothing of the link.
  void received(std::size_t bytes, bool network = true) {
    bool more = false;
    {
      std::lock_guard lock(mutex);
      progress.downloaded += bytes;
      app.emit("download-progress", to_json(progress));
      if (network) more = connections.arrived(bytes, std::chrono::steady_clock::now());
    }
    if (more) changed.notify_all();
  }
};

// One span's body: into the queue as it comes (its turn has come), or into memory.
class SpanHandler : public http::ResponseHandler {
 public:
  // Asks for the span from `from` on (what comes before it was kept from an earlier run); a
  // streamed span's bytes also go to `keep` (a file, or -1) as they are handed on.
  SpanHandler(Fetch& fetch, std::size_t index, std::uint64_t from, std::uint64_t total,
              const Validator& validator, bool streamed, int keep = -1)
      : fetch_(fetch),
        index_(index),
        span_(fetch.spans[index]),
        from_(from),
        total_(total),
        validator_(validator),
        streamed_(streamed),
        keep_(keep) {}

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    if (auto ok = check_part(head, from_, span_.end - 1, total_, validator_); !ok) {
      problem_ = ok.error();
      return std::unexpected(problem_->message);
    }
    if (!streamed_) bytes_.reserve(std::size_t(span_.end - from_));
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (received_ + chunk.size() > span_.end - from_) {
      problem_ = changed("a longer body than the range");
      return std::unexpected(problem_->message);
    }
    if (streamed_ ? !fetch_.queue.push(from_ + received_, chunk) : !fetch_.wanted(index_)) {
      problem_ = stopped();
      return std::unexpected(problem_->message);
    }
    if (!streamed_) bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    // A disk that cannot keep them costs only the resume.
    if (keep_ >= 0 && !platform::write_all(keep_, chunk)) keep_ = -1;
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
  std::uint64_t from_;
  std::uint64_t total_;
  const Validator& validator_;
  bool streamed_;
  int keep_;
};

// A streamed span's bytes are kept in the staging folder as they are handed on, under a name of
// the build and the span's first byte, so that an update cut short while fetching a large entry
// resumes it from the bytes it has instead of from its start. The kept bytes came after a head
// that checked out, and the entry they belong to is still checked whole (CRC-32) when unpacked;
// the file goes once its span is complete, so a wrong byte in it costs one fetch, never a loop.
constexpr std::size_t kKeptBlock = std::size_t(1) << 20;

std::string partial_name(const std::string& tag, std::uint64_t begin) {
  return "partial-" + tag + "-" + std::to_string(begin);
}

// The files kept for this build (others are removed: their build is gone).
void find_partials(Fetch& fetch, const std::filesystem::path& dir, const Validator& validator,
                   std::uint64_t archive_size) {
  if (dir.empty()) return;
  fetch.partials = platform::open_directory(dir);
  if (!fetch.partials) return;
  const std::string identity =
      validator.header + "\n" + validator.value + "\n" + std::to_string(archive_size);
  fetch.tag = platform::to_hex(
                  platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(identity.data()),
                                             identity.size())))
                  .substr(0, 16);
  const std::string ours = "partial-" + fetch.tag + "-";
  std::vector<std::string> others;
  platform::for_each_child(fetch.partials.get(), [&](const char* name, unsigned char) {
    const std::string_view text(name);
    if (!text.starts_with("partial-")) return;
    auto begin = text.starts_with(ours)
                     ? platform::parse_decimal<std::uint64_t>(text.substr(ours.size()))
                     : std::nullopt;
    auto status = begin ? platform::stat_child(fetch.partials.get(), name) : std::nullopt;
    if (begin && status && S_ISREG(status->st_mode) && status->st_size > 0)
      fetch.kept.push_back({std::string(text), *begin, std::uint64_t(status->st_size)});
    else
      others.emplace_back(text);
  });
  for (const std::string& name : others)
    platform::discard_child(fetch.partials.get(), name.c_str());
}

// Hands on what an earlier run kept of span `index` and opens the file that keeps this run's
// bytes of it (named in `keep_name`, its descriptor in `keep`); returns the first byte still to
// fetch, or nothing when the unpacking stopped. Runs only in the span's turn.
std::optional<std::uint64_t> resume_span(Fetch& fetch, std::size_t index, platform::UniqueFd& keep,
                                         std::string& keep_name) {
  const Span& span = fetch.spans[index];
  std::uint64_t from = span.begin;
  if (!fetch.partials) return from;
  const int dir = fetch.partials.get();
  keep_name = partial_name(fetch.tag, span.begin);
  const std::string fresh = keep_name + ".new";
  platform::discard_child(dir, fresh.c_str());
  keep = platform::create_child_file(dir, fresh.c_str(), 0600);
  auto found = std::find_if(fetch.kept.begin(), fetch.kept.end(), [&](const Fetch::Kept& kept) {
    return kept.begin <= span.begin && span.begin - kept.begin < kept.size;
  });
  if (found != fetch.kept.end()) {
    platform::UniqueFd old = platform::open_child_for_reading(dir, found->name.c_str());
    const std::uint64_t until = std::min(span.end, found->begin + found->size);
    std::vector<char> block(kKeptBlock);
    while (old && from < until) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(block.size(), until - from));
      auto read = platform::read_at(old.get(), from - found->begin, std::span(block).first(want));
      if (!read || *read == 0) break;
      const auto bytes = std::span<const char>(block).first(*read);
      if (!fetch.queue.push(from, bytes)) return std::nullopt;
      if (keep && !platform::write_all(keep.get(), bytes)) keep.reset();
      fetch.received(*read, false);
      from += *read;
    }
    old.reset();
    platform::discard_child(dir, found->name.c_str());
    fetch.kept.erase(found);
  }
  if (keep && platform::rename_child(dir, fresh.c_str(), dir, keep_name.c_str()) != 0) {
    keep.reset();
    platform::discard_child(dir, fresh.c_str());
  }
  return from;
}

// One connection's work: the next spans in turn, until none is left or one failed before them.
// One span in one request: false when the connection is to stop (this span or one before it
// failed).
bool fetch_one(http::Session& session, Fetch& fetch, const http::Request& download,
               const Validator& validator, std::uint64_t archive_size, std::size_t index,
               bool streamed) {
  const Span& span = fetch.spans[index];
  if (streamed && !fetch.wait_for_turn(index)) return false;
  std::uint64_t from = span.begin;
  platform::UniqueFd keep;
  std::string keep_name;
  if (streamed) {
    auto resumed = resume_span(fetch, index, keep, keep_name);
    if (!resumed) {
      fetch.fail(index, stopped());
      return false;
    }
    from = *resumed;
  }
  const auto drop_kept = [&] {
    if (!keep_name.empty()) platform::discard_child(fetch.partials.get(), keep_name.c_str());
  };
  if (from == span.end) {
    drop_kept();
    fetch.handed_on(index);
    return true;
  }
  SpanHandler handler(fetch, index, from, archive_size, validator, streamed,
                      keep ? keep.get() : -1);
  auto end = session.exchange(ranged(download, from, span.end - 1, &validator), handler);
  std::optional<Problem> problem = handler.problem_;
  if (!problem && !end) problem = error(end.error());
  if (!problem && *end == http::BodyEnd::kBrokenOff)
    problem = error(std::string(http::kDecodeError));
  if (!problem && handler.received_ != span.end - from)
    problem = changed("a shorter body than the range");
  // Kept only while the span is cut short: once it is whole, its entry is checked as it is.
  if (!problem) drop_kept();
  // What arrived after a head that checked out is handed on even when the body then failed, as a
  // streamed span's bytes are: a run cut short keeps the entries it could finish.
  if (!streamed && !handler.bytes_.empty()) {
    if (!fetch.wait_for_turn(index)) return false;
    if (!fetch.queue.push(span.begin, handler.bytes_)) {
      fetch.fail(index, stopped());
      return false;
    }
  }
  if (problem) {
    fetch.fail(index, std::move(*problem));
    return false;
  }
  fetch.handed_on(index);
  return true;
}

// Spans [index, index + count) asked for in one request. Takes, in order, the spans the answer
// gave exactly: every part of a multipart/byteranges body checked against the span it must be
// (or a run of spans it covers whole), or a single part that is the first span or all of them.
// Anything else (a whole-object 200, a 416, parts missing, out of order, overlapping, longer than
// their range, another boundary) takes no byte it cannot place, and the host is asked one range a
// request from then on; a part or a head of another build is a change of the build.
class BatchHandler : public http::ResponseHandler {
 public:
  BatchHandler(Fetch& fetch, std::size_t index, std::size_t count, std::uint64_t total,
               const Validator& validator)
      : fetch_(fetch),
        spans_(fetch.spans.subspan(index, count)),
        total_(total),
        validator_(validator) {
    got_.resize(count);
  }

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    if (head.status == 200 || head.status == 416) return refuse("no multirange answer");
    if (head.status != 206) {
      problem_ = changed("status " + std::to_string(head.status) + " for a range");
      return std::unexpected(problem_->message);
    }
    if (!validator_.matches(head.header(validator_.header))) {
      problem_ = changed("another build");
      return std::unexpected(problem_->message);
    }
    const std::uint64_t asked = spans_.back().end - spans_.front().begin;
    if (auto boundary = http::byteranges_boundary(head.header("content-type").value_or(""))) {
      reader_.emplace(*boundary, asked, [this](http::RangePart& part) { return take(part); });
      return {};
    }
    auto range = parse_content_range(head.header("content-range").value_or(""));
    if (!range || range->total != total_ || range->first != spans_.front().begin)
      return refuse("another range than asked for");
    if (range->last == spans_.back().end - 1) {
      single_covers_ = spans_.size();
    } else if (range->last == spans_.front().end - 1) {
      single_covers_ = 1;
    } else {
      return refuse("another range than asked for");
    }
    single_.first = range->first, single_.last = range->last, single_.total = range->total;
    single_.bytes.reserve(std::size_t(range->last - range->first + 1));
    return {};
  }

  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (reader_) {
      if (auto fed = reader_->feed(chunk); !fed) {
        if (problem_) return std::unexpected(problem_->message);
        return refuse(fed.error());
      }
      // What may follow the closing delimiter is read and dropped: stopping would close the
      // kept-alive connection.
      return http::BodyStep::kContinue;
    }
    if (single_.bytes.size() + chunk.size() > single_.last - single_.first + 1)
      return refuse("a longer body than the range");
    single_.bytes.insert(single_.bytes.end(), chunk.begin(), chunk.end());
    return http::BodyStep::kContinue;
  }

  // After the exchange: how many spans from the first were taken, in order.
  std::size_t taken(const std::expected<http::BodyEnd, std::string>& end) {
    if (!reader_ && single_covers_ && end && *end == http::BodyEnd::kComplete &&
        single_.bytes.size() == single_.last - single_.first + 1) {
      if (!place(single_, single_covers_)) return taken_;
      // A host that answers many ranges with one: fine for these bytes, not worth asking again
      // (the gaps between the ranges cost bytes the single requests would not).
      refused_ = true;
    }
    if (reader_ && !reader_->complete()) refused_ = true;
    if (taken_ < spans_.size()) refused_ = true;
    return taken_;
  }

  std::optional<Problem> problem_;
  bool refused_ = false;
  std::vector<std::vector<char>> got_;

 private:
  std::unexpected<std::string> refuse(std::string why) {
    refused_ = true;
    return std::unexpected(std::move(why));
  }

  // Splits `part` into the spans it covers from the next one untaken, when it covers
  // exactly `count` of them; false otherwise.
  bool place(http::RangePart& part, std::size_t count) {
    const std::size_t from = taken_;
    if (from + count > spans_.size() || part.first != spans_[from].begin ||
        part.last != spans_[from + count - 1].end - 1)
      return false;
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      const auto at = std::ptrdiff_t(spans_[i].begin - part.first);
      const auto size = std::ptrdiff_t(spans_[i].end - spans_[i].begin);
      if (count == 1)
        got_[i] = std::move(part.bytes);
      else
        got_[i].assign(part.bytes.begin() + at, part.bytes.begin() + at + size);
      bytes += std::uint64_t(size);
    }
    taken_ = from + count;
    fetch_.received(std::size_t(bytes));
    return true;
  }

  std::expected<void, std::string> take(http::RangePart& part) {
    if (part.total != total_) {
      problem_ = changed("another build");
      return std::unexpected(problem_->message);
    }
    // The spans it covers: from the next untaken one to the one it ends with.
    std::size_t count = 1;
    while (taken_ + count < spans_.size() && spans_[taken_ + count - 1].end - 1 < part.last)
      ++count;
    if (taken_ == spans_.size() || !place(part, count))
      return std::unexpected("not the parts asked for");
    return {};
  }

  Fetch& fetch_;
  std::span<const Span> spans_;
  std::uint64_t total_;
  const Validator& validator_;
  std::optional<http::ByterangesReader> reader_;
  http::RangePart single_;
  std::size_t single_covers_ = 0;
  std::size_t taken_ = 0;
};

// Spans [index, index + count) in one request of many ranges; what the answer did not give
// exactly is then asked for one range a request. False when the connection is to stop.
bool fetch_batch(http::Session& session, Fetch& fetch, const http::Request& download,
                 const Validator& validator, std::uint64_t archive_size, std::size_t index,
                 std::size_t count) {
  std::vector<http::ByteRange> ranges;
  ranges.reserve(count);
  for (std::size_t i = index; i < index + count; ++i)
    ranges.push_back({fetch.spans[i].begin, fetch.spans[i].end - 1});
  http::Request request = download;
  request.headers.push_back({"range", http::range_header_value(ranges)});
  if (validator.is_strong_etag()) request.headers.push_back({"if-range", validator.value});
  BatchHandler handler(fetch, index, count, archive_size, validator);
  auto end = session.exchange(request, handler);
  if (handler.problem_) {
    fetch.fail(index, std::move(*handler.problem_));
    return false;
  }
  const std::size_t taken = handler.taken(end);
  learn_multirange(fetch.origin, handler.refused_ ? Multirange::kRefused : Multirange::kExact);
  {
    std::lock_guard lock(fetch.mutex);
    fetch.probing = false;
  }
  if (!fetch.wait_for_turn(index)) return false;
  for (std::size_t i = 0; i < taken; ++i) {
    if (!fetch.queue.push(fetch.spans[index + i].begin, handler.got_[i])) {
      fetch.fail(index + i, stopped());
      return false;
    }
    handler.got_[i] = {};
    fetch.handed_on(index + i);
  }
  // The rest, in turn already: streamed straight into the queue.
  for (std::size_t i = index + taken; i < index + count; ++i)
    if (!fetch_one(session, fetch, download, validator, archive_size, i, true)) return false;
  return true;
}

// One connection's work: the next spans in turn, until none is left or one failed before them.
// Connection `number` takes spans only while the limit counts it in.
void fetch_on(http::Session& session, Fetch& fetch, const http::Request& download,
              const Validator& validator, std::uint64_t archive_size, std::size_t number) {
  while (true) {
    std::size_t index, count = 1;
    {
      std::unique_lock lock(fetch.mutex);
      fetch.changed.wait(lock, [&] {
        return fetch.next >= fetch.spans.size() || fetch.next >= fetch.failed_at ||
               (fetch.next < fetch.head + kAhead && number < fetch.connections.limit());
      });
      if (fetch.next >= fetch.spans.size() || fetch.next >= fetch.failed_at) return;
      index = fetch.next;
      auto size = [&](std::size_t i) { return fetch.spans[i].end - fetch.spans[i].begin; };
      const Multirange known = multirange_of(fetch.origin);
      std::size_t most = known == Multirange::kExact ? kRangesPerRequest : 1;
      if (known == Multirange::kUnknown && !fetch.probing) most = kProbeRanges;
      if (size(index) <= kBufferedSpan && most > 1) {
        std::uint64_t bytes = size(index);
        while (index + count < fetch.spans.size() && count < most &&
               size(index + count) <= kBufferedSpan &&
               bytes + size(index + count) <= kBytesPerRequest) {
          bytes += size(index + count);
          ++count;
        }
        if (known == Multirange::kUnknown && count > 1) fetch.probing = true;
      }
      fetch.next += count;
    }
    const bool streamed = fetch.spans[index].end - fetch.spans[index].begin > kBufferedSpan;
    const bool going =
        count == 1 ? fetch_one(session, fetch, download, validator, archive_size, index, streamed)
                   : fetch_batch(session, fetch, download, validator, archive_size, index, count);
    if (!going) return;
  }
}

}  // namespace

std::expected<void, Problem> fetch_spans(http::Session& session, const http::Request& download,
                                         const Validator& validator, std::uint64_t archive_size,
                                         std::span<const Span> spans, ChunkQueue& queue,
                                         const FrontEnd& app,
                                         const std::filesystem::path& keep_partials) {
  Fetch fetch(spans, queue, app);
  fetch.origin = origin_of(download.url);
  find_partials(fetch, keep_partials, validator, archive_size);
  for (const Span& span : spans) fetch.progress.total += span.end - span.begin;
  // The other connections are opened only when there is more than one span to ask for, and
  // only once the limit lets them take one.
  std::vector<std::thread> others;
  const std::size_t connections = std::min(kMostConnections, spans.size());
  std::span<http::Session> companions = session.companions(connections ? connections - 1 : 0);
  for (std::size_t i = 0; i < companions.size(); ++i)
    others.emplace_back(
        [&, i] { fetch_on(companions[i], fetch, download, validator, archive_size, i + 1); });
  fetch_on(session, fetch, download, validator, archive_size, 0);
  for (std::thread& thread : others) thread.join();
  queue.close();
  if (fetch.problem) return std::unexpected(*fetch.problem);
  // Every span is whole: nothing kept is of use any more.
  for (const Fetch::Kept& kept : fetch.kept)
    platform::discard_child(fetch.partials.get(), kept.name.c_str());
  return {};
}

}  // namespace cairnlight::ranges
