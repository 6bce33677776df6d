// A scripted build host for update tests: serves a build archive with ranges, an ETag and
// If-Range on kept-alive connections, answers the latest version, and misbehaves as a case asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sha256.hpp"
#include "raw_http_server.hpp"
#include "zip_builder.hpp"

namespace cairnlight::testing {

inline std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>('a' + random() % 4);  // compressible, not trivially
  return out;
}

// What the server does with a download request.
enum class Misbehave {
  kNone,
  kIgnoreRanges,     // always the whole archive with 200
  kWrongRange,       // ranges other than the tail start one byte late
  kShortBody,        // ranges other than the tail lose their last byte
  kNewEtagEachTime,  // the build is republished before every request
  kNewEtagOnce,      // republished once, right after the first request
  kForbidden,        // 403 with a text
  kCutOnce,          // the first range after the tail breaks off halfway
  kWrongRangeOnce,   // the fourth range after the tail starts one byte late (ranges in flight)
};

// What the server does with a request for several ranges at once. By default it answers the
// first range alone, as a host that reads no further than it does; the others answer a
// multipart/byteranges body as nginx does, or lie in it.
enum class Multipart {
  kFirstRangeOnly,
  kExact,
  kPartMissing,     // the second part left out
  kOutOfOrder,      // the first two parts swapped
  kOverlapping,     // the second part starts 10 bytes early, overlapping the first
  kOtherBuild,      // the second part names another archive size
  kWrongBoundary,   // the body's delimiters are not the boundary the head names
  kPartLonger,      // the second part holds one byte more than its Content-Range says
  kWhole,           // a 200 with the whole archive, as S3 does
  kNotSatisfiable,  // 416, as Varnish does
  kExactThenWhole,  // the first such request answered exactly, every later one with a 200
};

// What the server names a build by. Like Apache, it serves a range only when If-Range is absent
// or holds the current strong ETag, and the whole archive for anything else (a date younger than
// it trusts, a weak ETag).
enum class Validators {
  kStrongEtag,
  kDateOnly,              // Last-Modified alone
  kWeakEtagFirstAndDate,  // the first answer after a publish: a weak ETag; then strong; a date
  kWeakEtagFirstOnly,     // the same without a date
};

class RangeServer {
 public:
  explicit RangeServer(std::string archive, Misbehave misbehave = Misbehave::kNone)
      : archive_(std::make_shared<const std::string>(std::move(archive))),
        misbehave_(misbehave),
        server_([this](RawConnection& c, const RecordedRequest& first) { serve(c, first); }) {}

  std::string base_url() const { return server_.base_url(); }
  void publish(std::string archive) {
    std::lock_guard lock(mutex_);
    archive_ = std::make_shared<const std::string>(std::move(archive));
    ++etag_;
  }
  // Publishes `archive` as the latest build, named `version`.
  void publish(std::string archive, std::string version) {
    publish(std::move(archive));
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  // Publishes `archive` as `version` right after the next download request has been answered, as
  // a studio publishing while an update runs.
  void publish_during_update(std::string archive, std::string version) {
    std::lock_guard lock(mutex_);
    next_ = {std::move(archive), std::move(version)};
  }
  // Members the latest-version answer carries after `version` (",\"builds\":{...}").
  void latest_members(std::string members) {
    std::lock_guard lock(mutex_);
    latest_members_ = std::move(members);
  }
  void misbehave(Misbehave misbehave) {
    std::lock_guard lock(mutex_);
    misbehave_ = misbehave;
  }
  void multipart(Multipart multipart) {
    std::lock_guard lock(mutex_);
    multipart_ = multipart;
  }
  // The next answer with the whole archive (a 200) breaks off after `bytes` of its body.
  void cut_whole_after(std::uint64_t bytes) { cut_whole_after_ = bytes; }
  // The Range headers of the download requests, since the last reset.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_asked_;
  }
  // Download requests that asked for several ranges, since the last reset.
  int multirange_requests() const { return multiranges_; }
  void validators(Validators validators) {
    std::lock_guard lock(mutex_);
    validators_ = validators;
  }
  // The If-Range headers of the download requests, since the last reset.
  std::vector<std::string> if_ranges() const {
    std::lock_guard lock(mutex_);
    return if_ranges_;
  }
  // Serves `body` at `path` with 200: a build's index or a chunk of its store. Other paths
  // ending in ".index" or below "/chunks/" answer 404, as a host without a store does.
  void serve_file(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  void remove_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }
  // Chunk requests are taken and never answered (their connections held open), as a store
  // that accepts connections and then stalls.
  void silence_chunks(bool silent) { silent_chunks_ = silent; }
  // The latest-version answer describes `archive` (its size and SHA-256, member "builds"), which
  // may be another than the one served: a build swapped under its name. Nothing: no member.
  void describe(std::optional<std::string> archive) {
    std::lock_guard lock(mutex_);
    described_.reset();
    if (!archive) return;
    const auto digest =
        platform::sha256({reinterpret_cast<const std::uint8_t*>(archive->data()), archive->size()});
    described_ = ",\"builds\":{\"linux\":{\"size\":" + std::to_string(archive->size()) +
                 ",\"sha256\":\"" + platform::to_hex(digest) + "\"}}";
  }
  ~RangeServer() { silent_chunks_ = false; }
  // Requests for the store's paths (index and chunks), and body bytes sent for them.
  int store_requests() const { return store_requests_; }
  std::uint64_t store_bytes() const { return store_bytes_; }
  // Download requests and body bytes sent for them, since the last reset.
  int downloads() const { return downloads_; }
  std::uint64_t bytes() const { return bytes_; }
  int connections() const { return connections_; }
  bool saw_authorization() const { return saw_authorization_; }
  void reset_counts() {
    downloads_ = 0, bytes_ = 0, connections_ = 0, store_requests_ = 0, store_bytes_ = 0;
    multiranges_ = 0;
    std::lock_guard lock(mutex_);
    if_ranges_.clear();
    ranges_asked_.clear();
  }

 private:
  void serve(RawConnection& c, RecordedRequest request) {
    ++connections_;
    while (true) {
      if (!answer(c, request)) return;
      std::string raw = c.read_request();
      if (raw.empty()) return;
      request = testing::parse_recorded(raw);
    }
  }

  static std::string header(const std::string& raw, const std::string& name) {
    auto at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
  }

  // False: the connection is to be closed.
  bool answer(RawConnection& c, const RecordedRequest& r) {
    if (r.raw.find("\r\nauthorization:") != std::string::npos) saw_authorization_ = true;
    if (r.path == "/client/latest") {
      std::unique_lock lock(mutex_);
      // Either test's members (never both at once): offers, or what an archive is.
      const std::string body =
          "{\"version\":\"" + version_ + "\"" + latest_members_ + described_.value_or("") + "}";
      lock.unlock();
      c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
      return true;
    }
    if (r.path.ends_with(".index") || r.path.starts_with("/chunks/")) {
      if (r.path.starts_with("/chunks/")) {
        // Held, unanswered, until the test lets go (at most a minute).
        for (int i = 0; silent_chunks_ && i < 1200; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (silent_chunks_) return false;
      }
      std::unique_lock lock(mutex_);
      auto file = files_.find(r.path);
      const bool found = file != files_.end();
      const std::string body = found ? file->second : "not found";
      lock.unlock();
      ++store_requests_;
      store_bytes_ += body.size();
      c.send(std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
             "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      return true;
    }
    const std::string if_range = header(r.raw, "if-range");
    std::unique_lock lock(mutex_);
    const int number = downloads_++;
    if (next_ && number > 0) {
      archive_ = std::make_shared<const std::string>(std::move(next_->first));
      version_ = std::move(next_->second);
      next_.reset();
      ++etag_;
    }
    if (misbehave_ == Misbehave::kNewEtagEachTime ||
        (misbehave_ == Misbehave::kNewEtagOnce && number == 1))
      ++etag_;
    const std::string etag = "\"build-" + std::to_string(etag_) + "\"";
    const bool weak_first = validators_ == Validators::kWeakEtagFirstAndDate ||
                            validators_ == Validators::kWeakEtagFirstOnly;
    const bool weak_now = weak_first && weak_given_for_ != etag_;
    weak_given_for_ = etag_;
    std::string validator_lines;
    if (validators_ != Validators::kDateOnly)
      validator_lines += "etag: " + std::string(weak_now ? "W/" : "") + etag + "\r\n";
    if (validators_ != Validators::kStrongEtag && validators_ != Validators::kWeakEtagFirstOnly)
      validator_lines +=
          "last-modified: Wed, 21 Oct 2015 07:" + std::to_string(10 + etag_ % 50) + ":00 GMT\r\n";
    if (!if_range.empty()) if_ranges_.push_back(if_range);
    const std::string range = header(r.raw, "range");
    if (!range.empty()) ranges_asked_.push_back(range);
    // Shared, not copied: a build is several megabytes and an update asks for many ranges.
    const std::shared_ptr<const std::string> archive_held = archive_;
    const std::string& archive = *archive_held;
    const Misbehave misbehave = misbehave_;
    const Multipart multipart = multipart_;
    lock.unlock();
    if (misbehave == Misbehave::kForbidden) {
      c.send("HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain\r\ncontent-length: 4\r\n\r\nnope");
      return true;
    }
    const std::uint64_t size = archive.size();
    std::uint64_t first = 0, last = size - 1;
    bool partial = !range.empty() && misbehave != Misbehave::kIgnoreRanges &&
                   (if_range.empty() || if_range == etag);
    bool tail = range.starts_with("bytes=-");
    if (partial && !tail && range.find(',') != std::string::npos &&
        multipart != Multipart::kFirstRangeOnly)
      return answer_ranges(c, range, archive, validator_lines, multipart);
    if (partial && tail) {
      first = size - std::min<std::uint64_t>(std::stoull(range.substr(7)), size);
    } else if (partial) {
      auto dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      if (dash + 1 < range.size())
        last = std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), size - 1);
    }
    std::string body = archive.substr(first, last - first + 1);
    std::string content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    const bool lie = partial && !tail &&
                     (misbehave == Misbehave::kWrongRange ||
                      (misbehave == Misbehave::kWrongRangeOnce && ++ranges_ == 4));
    if (lie)
      content_range = "bytes " + std::to_string(first + 1) + "-" + std::to_string(last) + "/" +
                      std::to_string(size),
      body.erase(0, 1);
    if (partial && !tail && misbehave == Misbehave::kShortBody) body.pop_back();
    bool cut = partial && !tail && misbehave == Misbehave::kCutOnce && !cut_done_.exchange(true);
    std::string head =
        std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
        validator_lines + (partial ? "content-range: " + content_range + "\r\n" : "") +
        "content-length: " + std::to_string(cut ? last - first + 1 : body.size()) + "\r\n\r\n";
    if (cut) body.resize(body.size() / 2);
    if (const std::uint64_t after = cut_whole_after_.exchange(0); after > 0) {
      if (!partial) {
        c.send(head + body.substr(0, after));
        bytes_ += after;
        return false;
      }
      cut_whole_after_ = after;
    }
    c.send(head + body);
    bytes_ += body.size();
    return !cut;
  }

  bool answer_ranges(RawConnection& c, const std::string& header_value, const std::string& archive,
                     const std::string& validator_lines, Multipart multipart) {
    const int number = multiranges_++;
    const std::uint64_t size = archive.size();
    if (multipart == Multipart::kWhole || (multipart == Multipart::kExactThenWhole && number > 0)) {
      c.send("HTTP/1.1 200 OK\r\n" + validator_lines + "content-length: " + std::to_string(size) +
             "\r\n\r\n" + archive);
      bytes_ += size;
      return true;
    }
    if (multipart == Multipart::kNotSatisfiable) {
      c.send("HTTP/1.1 416 Range Not Satisfiable\r\ncontent-range: bytes */" +
             std::to_string(size) + "\r\ncontent-length: 0\r\n\r\n");
      return true;
    }
    struct Part {
      std::uint64_t first, last, total;
      std::string extra;
    };
    std::vector<Part> parts;
    std::string list = header_value.substr(6);
    for (std::size_t at = 0; at < list.size();) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      const std::string one = list.substr(at, comma - at);
      const auto dash = one.find('-');
      parts.push_back({std::stoull(one.substr(0, dash)),
                       std::min<std::uint64_t>(std::stoull(one.substr(dash + 1)), size - 1), size,
                       ""});
      at = comma + 1;
    }
    if (parts.size() >= 2) {
      if (multipart == Multipart::kPartMissing) parts.erase(parts.begin() + 1);
      if (multipart == Multipart::kOutOfOrder) std::swap(parts[0], parts[1]);
      if (multipart == Multipart::kOverlapping)
        parts[1].first -= std::min<std::uint64_t>(10, parts[1].first);
      if (multipart == Multipart::kOtherBuild) parts[1].total = size + 1;
      if (multipart == Multipart::kPartLonger) parts[1].extra = "x";
    }
    const std::string boundary = "00000000042";
    const std::string written = multipart == Multipart::kWrongBoundary ? "00000000043" : boundary;
    std::string body;
    for (const Part& part : parts) {
      body += "\r\n--" + written + "\r\ncontent-type: application/zip\r\ncontent-range: bytes " +
              std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
              std::to_string(part.total) + "\r\n\r\n" +
              archive.substr(part.first, part.last - part.first + 1) + part.extra;
    }
    body += "\r\n--" + written + "--\r\n";
    c.send("HTTP/1.1 206 Partial Content\r\n" + validator_lines +
           "content-type: multipart/byteranges; boundary=" + boundary +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    bytes_ += body.size();
    return true;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> archive_;
  std::string version_ = "2.0";
  std::string latest_members_;
  std::optional<std::pair<std::string, std::string>> next_;
  Misbehave misbehave_;
  Multipart multipart_ = Multipart::kFirstRangeOnly;
  Validators validators_ = Validators::kStrongEtag;
  int etag_ = 1;
  int weak_given_for_ = 0;  // the build whose first answer had its weak ETag
  std::vector<std::string> if_ranges_;
  std::map<std::string, std::string> files_;
  std::atomic<int> store_requests_{0};
  std::atomic<std::uint64_t> store_bytes_{0};
  std::atomic<int> downloads_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> cut_done_{false};
  std::atomic<std::uint64_t> cut_whole_after_{0};
  std::vector<std::string> ranges_asked_;
  std::atomic<int> ranges_{0};  // asked for after the tail
  std::atomic<int> multiranges_{0};
  std::atomic<bool> saw_authorization_{false};
  std::atomic<bool> silent_chunks_{false};
  std::optional<std::string> described_;  // the "builds" member of the latest answer, if any
  RawHttpServer server_;
};

}  // namespace cairnlight::testing
