// Reading a published build archive over HTTP range requests: its directory from the tail, and
// byte ranges streamed to a reader on another thread. Every partial response must be the exact
// range asked for, of the same build (same validator); anything else means the build changed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_client.hpp"
#include "chunk_queue.hpp"
#include "front_end.hpp"
#include "platform/http/client.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::ranges {

// The network thread's outcome when the unpacking stopped first: the unpacking's failure is the
// one to report.
inline constexpr std::string_view kUnpackingStopped = "the unpacking stopped";

// Why a ranged read stopped short.
struct Problem {
  enum Kind {
    kChanged,  // the build changed under us, or the server's ranges cannot be trusted
    kWhole,    // the server cannot serve ranges we can rely on: take the whole archive
    kError,    // a failure to report as it is
    kStopped,  // the fetch stopped because the unpacking ended: its failure explains, if any
  } kind = kError;
  std::string message;
};

// What names one version of the archive: a strong ETag, else Last-Modified, else a weak ETag.
// Every partial response is checked against the header it came from. Only a strong ETag goes
// into If-Range: servers answer a date there with the whole archive when it is younger than
// they trust (Apache: 60 s), and a weak ETag never matches there.
struct Validator {
  std::string header;  // "etag" or "last-modified"
  std::string value;   // as the server sent it
  bool weak = false;   // a weak ETag: compared by its opaque tag alone, with or without "W/"

  bool is_strong_etag() const { return header == "etag" && !weak; }
  // Whether this header's value in a later response (nothing: absent) names the same version.
  bool matches(std::optional<std::string_view> later) const;
};

std::optional<Validator> validator_of(const http::ResponseHead& head);

// "bytes FIRST-LAST/TOTAL" of a 206 response.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The archive's directory as read from the server.
struct RemoteDirectory {
  std::uint64_t size = 0;  // of the whole archive
  Validator validator;
  zip::Directory directory;
  std::uint64_t directory_offset = 0;  // where the entries' bytes end
};

// The tail was answered with the whole archive, now saved to the archive file (or not, with
// the message of the whole-archive download).
struct WholeArchive {
  std::expected<void, std::string> saved;
};

// How much of the archive's end the first request asks for: the end record with the longest
// comment, and the ZIP64 locator and end record.
inline constexpr std::uint64_t kTailRequest = 65536 + 22 + 20 + 56;

// Reads the directory: the tail first, then whatever the end records point at outside it.
// A response that is not partial goes to `whole` (its archive file), so nothing is fetched twice.
// When the download was redirected, `download` is changed to ask the redirect's target.
std::variant<RemoteDirectory, WholeArchive, Problem> read_directory(
    http::Session& session, http::Request& download, api_client::BuildDownload& whole);

// The byte ranges [begin, end) to fetch, in order.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// How many ranges are asked for at once to start with, each over its own kept-alive connection,
// and at most: the number follows the throughput between the two.
inline constexpr std::size_t kConnections = 4;
inline constexpr std::size_t kMostConnections = 16;

// How many connections fetch at once: throughput is about connections times what each has in
// flight over the round trip, until the link is full; past that more only queue. Doubled while
// the bytes received in a stretch of time grow with it, cut back by a quarter (never below two)
// when they fall, so a slow link is not swamped.
class ConnectionLimit {
 public:
  std::size_t limit() const { return limit_; }
  // `bytes` arrived from the network at `now`; true when the limit changed.
  bool arrived(std::size_t bytes, std::chrono::steady_clock::time_point now) {
    if (!started_) window_start_ = now, started_ = true;
    bytes_ += bytes;
    if (now - window_start_ < kWindow) return false;
    const double rate = double(bytes_) / std::chrono::duration<double>(now - window_start_).count();
    const std::size_t was = limit_;
    if (rate > best_ * 1.1) {
      best_ = rate;
      limit_ = std::min(kMostConnections, limit_ * 2);
    } else if (rate < best_ * 0.7) {
      limit_ = std::max<std::size_t>(2, limit_ - std::max<std::size_t>(1, limit_ / 4));
    }
    bytes_ = 0, window_start_ = now;
    return limit_ != was;
  }

 private:
  // Long enough for every connection's request to end a few times at 100 ms a round trip.
  static constexpr std::chrono::milliseconds kWindow{500};
  std::size_t limit_ = kConnections;
  double best_ = 0;
  bool started_ = false;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point window_start_;
};

// Fetches `spans` one request each (or several next to each other in one), over as many
// connections at once as a ConnectionLimit allows (`session` and further sessions
// of its own), pushing their bytes into `queue` in archive order and emitting "download-progress"
// as they arrive; closes the queue at the end. Every part is checked as read_directory checks
// them; of several failures the one of the first span is returned. Runs on the network thread.
// With `keep_partials` (a folder of the update's own), the bytes of spans too large to hold in
// memory are kept there as they arrive: a later call for the same build resumes such a span
// from what an earlier one cut short had received.
std::expected<void, Problem> fetch_spans(http::Session& session, const http::Request& download,
                                         const Validator& validator, std::uint64_t archive_size,
                                         std::span<const Span> spans, ChunkQueue& queue,
                                         const FrontEnd& app,
                                         const std::filesystem::path& keep_partials = {});

}  // namespace cairnlight::ranges
