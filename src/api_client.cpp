#include "api_client.hpp"

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/http/client.hpp"
#include "platform/http/digest.hpp"
#include "platform/paths.hpp"
#include "platform/text/encoding.hpp"

namespace cairnlight::api_client {

namespace {

// Bodies read whole are bounded so that no backend can exhaust memory.
constexpr std::size_t kWholeBodyLimit = 1024 * 1024;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Collects the body of a non-success response for the error message: its first
// kWholeBodyLimit bytes.
class ErrorBodyCollector {
 public:
  http::BodyStep add(std::span<const char> chunk) {
    const std::size_t room = kWholeBodyLimit - bytes_.size();
    bytes_.append(chunk.data(), std::min(room, chunk.size()));
    return bytes_.size() == kWholeBodyLimit ? http::BodyStep::kStop : http::BodyStep::kContinue;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The error-body rule: "server returned {code} {phrase}: {text}", the text decoded by the
// charset that Content-Type names. A body that broke off gives an empty text.
std::string error_body(const http::ResponseHead& head, const std::string& bytes, bool broken_off) {
  std::string text;
  if (!broken_off) text = text::decode(bytes, text::charset_label(head.header("content-type")));
  return "server returned " + std::to_string(head.status) + " " +
         std::string(http::reason_phrase(head.status)) + ": " + text;
}

// Reads a whole response: a success body for JSON (over the limit is a decode failure), or an
// error body for the message.
class WholeBodyHandler : public http::ResponseHandler {
 public:
  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    head_ = head;
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (!is_success(head_.status)) return error_body_.add(chunk);
    if (body_.size() + chunk.size() > kWholeBodyLimit) {
      too_long_ = true;
      return http::BodyStep::kStop;
    }
    body_.append(chunk.data(), chunk.size());
    return http::BodyStep::kContinue;
  }

  const http::ResponseHead& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool too_long() const { return too_long_; }
  const std::string& error_bytes() const { return error_body_.bytes(); }

 private:
  http::ResponseHead head_;
  std::string body_;
  bool too_long_ = false;
  ErrorBodyCollector error_body_;
};

// The common exchange for the calls that answer with a JSON object: the parsed document, or
// the message for whatever went wrong.
std::expected<JsonDocument, std::string> exchange_for_json(const http::Request& request) {
  WholeBodyHandler handler;
  auto end = http::exchange(request, handler);
  if (!end) return std::unexpected(std::move(end.error()));
  if (!is_success(handler.head().status))
    return std::unexpected(
        error_body(handler.head(), handler.error_bytes(), *end == http::BodyEnd::kBrokenOff));
  if (*end == http::BodyEnd::kBrokenOff || handler.too_long())
    return std::unexpected(std::string(http::kDecodeError));
  auto document = parse_json_document(handler.body());
  if (!document || !document->value.is_object())
    return std::unexpected(std::string(http::kDecodeError));
  return std::move(*document);
}

std::expected<std::string, std::string> string_member(const JsonDocument& document,
                                                      const std::string& name) {
  auto value = required_string_member(document, document.value, "", name);
  if (!value) return std::unexpected(std::string(http::kDecodeError));
  return value;
}

// Whether the answer's "builds" member offers this platform's index. Anything but that shape (a
// member of another type, a repeated one) offers nothing: a launcher acting on half an offer
// would do neither what the backend meant nor what the three exchanges promise.
bool index_offered(const JsonDocument& document) {
  const std::string platform(platform::kPlatformName);
  const std::string builds_pointer = member_pointer("", "builds");
  const std::string offer_pointer = member_pointer(builds_pointer, platform);
  const std::string index_pointer = member_pointer(offer_pointer, "index");
  for (const auto& pointer : {builds_pointer, offer_pointer, index_pointer})
    if (document.is_repeated(pointer)) return false;
  const auto builds = document.value.find("builds");
  if (builds == document.value.end() || !builds->is_object()) return false;
  const auto offer = builds->find(platform);
  if (offer == builds->end() || !offer->is_object()) return false;
  const auto index = offer->find("index");
  if (index == offer->end() || !index->is_boolean()) return false;
  return index->get<bool>();
}

// The archive file, opened only once the backend has answered with success. The path lies in a
// directory that other users share, so a link or someone else's file there is refused rather
// than written through.
class ArchiveFile {
 public:
  std::expected<void, std::string> create(const std::filesystem::path& path) {
    return opened(platform::open_for_rewrite(path), path);
  }
  // The kept part of an earlier download, read back (into `read`) and then written on.
  std::expected<std::uint64_t, std::string> reopen(
      const std::filesystem::path& path, const std::function<void(std::span<const char>)>& read) {
    if (auto done = opened(platform::open_for_resume(path), path); !done)
      return std::unexpected(done.error());
    std::vector<char> buffer(std::size_t(1) << 20);
    std::uint64_t size = 0;
    while (true) {
      const long got = platform::read_some(fd_.get(), buffer);
      if (got < 0) return std::unexpected(platform::system_error_text(errno));
      if (got == 0) return size;
      read({buffer.data(), std::size_t(got)});
      size += std::uint64_t(got);
    }
  }
  std::expected<void, std::string> write_all(std::span<const char> bytes) {
    return platform::write_all(fd_.get(), bytes);
  }
  std::expected<void, std::string> close() { return fd_.close(); }
  // A partial archive is not kept on a full disk: it would only keep the disk full.
  void discard(const std::filesystem::path& path) {
    (void)fd_.close();
    (void)platform::remove_file(path);
  }

 private:
  std::expected<void, std::string> opened(
      std::expected<platform::UniqueFd, platform::RewriteOpenError> fd,
      const std::filesystem::path& path) {
    if (!fd) {
      if (fd.error().not_own_regular_file)
        return std::unexpected("refusing to write the download to " + path.string() +
                               ": it is not a regular file owned by this user");
      return std::unexpected(std::move(fd.error().text));
    }
    fd_ = std::move(*fd);
    return {};
  }

  platform::UniqueFd fd_;
};

// What ties a kept partial archive to the response it came from, in a file beside it: the
// strong ETag, the whole length and the digests that response declared of the whole body.
struct KeptPart {
  std::string etag;
  std::uint64_t size = 0;
  std::string content_digest;
  std::string repr_digest;

  static std::filesystem::path record_of(const std::filesystem::path& archive) {
    return archive.string() + ".partial";
  }
  std::string text() const {
    return etag + "\n" + std::to_string(size) + "\n" + content_digest + "\n" + repr_digest + "\n";
  }
  static std::optional<KeptPart> parse(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) return std::nullopt;
      lines.emplace_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (lines.size() != 4 || lines[0].empty() || lines[0].starts_with("W/")) return std::nullopt;
    KeptPart kept{lines[0], 0, lines[2], lines[3]};
    const auto [end, error] =
        std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), kept.size);
    if (error != std::errc() || end != lines[1].data() + lines[1].size()) return std::nullopt;
    return kept;
  }
  // The whole body's declared digests, as a head for the check.
  http::ResponseHead declared() const {
    http::ResponseHead head;
    head.status = 200;
    if (!content_digest.empty()) head.headers.push_back({"content-digest", content_digest});
    if (!repr_digest.empty()) head.headers.push_back({"repr-digest", repr_digest});
    return head;
  }
};

// Streams a success body into the archive, one progress event per chunk; collects an error body
// for the message instead (and then touches no file). With the partial archive kept, a body cut
// short stays for the next run to go on from, as the range asked for it (resume_request).
class DownloadHandler : public http::ResponseHandler {
 public:
  DownloadHandler(const FrontEnd& app, const std::filesystem::path& archive, RoomCheck room,
                  const std::optional<PublishedArchive>& expected, Partial partial)
      : app_(app),
        archive_path_(archive),
        room_(std::move(room)),
        expected_(expected),
        partial_(partial) {}

  // The request to send: with a usable kept part, for the rest of the archive it belongs to.
  http::Request resume_request(http::Request request) {
    kept_.reset();
    if (partial_ != Partial::kKeep) return request;
    auto text = platform::read_own_file(KeptPart::record_of(archive_path_), 64 * 1024);
    if (!text) return request;
    auto kept = KeptPart::parse(*text);
    std::error_code error;
    const auto have = std::filesystem::file_size(archive_path_, error);
    if (!kept || error || have == 0 || have >= kept->size) return request;
    kept_ = std::move(*kept);
    resume_at_ = have;
    request.headers.push_back({"range", "bytes=" + std::to_string(have) + "-"});
    request.headers.push_back({"if-range", kept_->etag});
    return request;
  }
  bool resumed() const { return resuming_; }

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    head_ = head;
    if (kept_ && head.status == 206) return resume(head);
    if (kept_ && head.status == 416) {
      restart_ = true;
      return std::unexpected(std::string(http::kDecodeError));
    }
    if (!is_success(head.status)) return {};
    if (kept_ && head.status != 200) {
      // Neither the rest nor the whole: nothing of the kept part can be trusted to go with it.
      restart_ = true;
      return std::unexpected(std::string(http::kDecodeError));
    }
    progress_.total = head.content_length().value_or(0);
    digest_ = std::make_unique<http::BodyDigest>(head);
    if (room_ && head.content_length())
      if (auto fits = room_(archive_path_.parent_path(), *head.content_length()); !fits)
        return fits;
    // The body is hashed once more only when its declared SHA-256 is not the one expected (a
    // static host declares none).
    if (expected_ && !declares(head, expected_->sha256)) own_hash_.emplace();
    // A record of another response never stays beside bytes it does not describe.
    (void)platform::remove_file(KeptPart::record_of(archive_path_));
    if (auto created = archive_.create(archive_path_); !created) return created;
    if (partial_ == Partial::kKeep) keep_record(head);
    return {};
  }

  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    if (!is_success(head_.status)) return error_body_.add(chunk);
    if (auto written = archive_.write_all(chunk); !written) {
      archive_.discard(archive_path_);
      forget_kept();
      return std::unexpected(std::move(written.error()));
    }
    add(chunk);
    progress_.downloaded += chunk.size();
    app_.emit("download-progress", to_json(progress_));
    return http::BodyStep::kContinue;
  }

  const http::ResponseHead& head() const { return head_; }
  const std::string& error_bytes() const { return error_body_.bytes(); }
  ArchiveFile& archive() { return archive_; }
  http::BodyDigest* digest() { return digest_.get(); }
  // Whether the body is the archive the latest-version answer named (true when it named none).
  bool is_expected_build() {
    if (!expected_) return true;
    if (progress_.downloaded != expected_->size) return false;
    return !own_hash_ || own_hash_->finish() == expected_->sha256;
  }
  // The resumed response was not the rest of the kept part: a download from the start is due.
  bool restart() const { return restart_; }
  // The kept part goes: the archive is whole, or its bytes failed their check.
  void forget_kept() {
    if (partial_ == Partial::kKeep) (void)platform::remove_file(KeptPart::record_of(archive_path_));
  }

 private:
  static bool declares(const http::ResponseHead& head, const platform::Sha256Digest& sha256) {
    auto field = head.header("content-digest");
    if (!field) return false;
    for (const auto& declared : http::parse_digest_field(*field))
      if (declared.algorithm == "sha-256" && declared.value &&
          std::string_view(*declared.value) ==
              std::string_view(reinterpret_cast<const char*>(sha256.data()), sha256.size()))
        return true;
    return false;
  }

  void add(std::span<const char> chunk) {
    digest_->update(chunk);
    if (own_hash_)
      own_hash_->update({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
  }

  // Only a strong ETag and a declared length make a later range of the same bytes possible.
  void keep_record(const http::ResponseHead& head) {
    const auto etag = head.header("etag");
    const auto length = head.content_length();
    if (!etag || etag->empty() || etag->starts_with("W/") || !length || *length == 0) return;
    const KeptPart kept{std::string(*etag), *length,
                        std::string(head.header("content-digest").value_or("")),
                        std::string(head.header("repr-digest").value_or(""))};
    (void)platform::write_file(KeptPart::record_of(archive_path_), kept.text());
  }

  // A 206 to the resume request: the rest of the kept part's archive, exactly, or a new start.
  std::expected<void, std::string> resume(const http::ResponseHead& head) {
    const auto etag = head.header("etag");
    const auto range = head.header("content-range");
    const std::string expected_range = "bytes " + std::to_string(resume_at_) + "-" +
                                       std::to_string(kept_->size - 1) + "/" +
                                       std::to_string(kept_->size);
    if (!etag || *etag != kept_->etag || !range || *range != expected_range ||
        head.content_length() != kept_->size - resume_at_) {
      restart_ = true;
      return std::unexpected(std::string(http::kDecodeError));
    }
    if (room_)
      if (auto fits = room_(archive_path_.parent_path(), kept_->size - resume_at_); !fits)
        return fits;
    // The whole archive's checks, over the kept bytes first.
    digest_ = std::make_unique<http::BodyDigest>(kept_->declared());
    if (expected_) own_hash_.emplace();
    auto read = archive_.reopen(archive_path_, [this](std::span<const char> bytes) { add(bytes); });
    if (!read) return std::unexpected(read.error());
    if (*read != resume_at_) {
      restart_ = true;
      return std::unexpected(std::string(http::kDecodeError));
    }
    resuming_ = true;
    progress_.total = kept_->size;
    progress_.downloaded = resume_at_;
    return {};
  }

  const FrontEnd& app_;
  const std::filesystem::path& archive_path_;
  RoomCheck room_;
  http::ResponseHead head_;
  ArchiveFile archive_;
  DownloadProgress progress_;
  std::unique_ptr<http::BodyDigest> digest_;
  ErrorBodyCollector error_body_;
  std::optional<PublishedArchive> expected_;
  std::optional<platform::Sha256> own_hash_;
  Partial partial_;
  std::optional<KeptPart> kept_;
  std::uint64_t resume_at_ = 0;
  bool resuming_ = false;
  bool restart_ = false;
};

}  // namespace

std::string_view api_base_url() {
  return CAIRNLIGHT_API_BASE_URL;
}

namespace {

// POST `path` with the JSON `body`; the answer is a token pair (its other members ignored).
std::expected<AuthTokens, std::string> exchange_for_tokens(std::string_view base_url,
                                                           std::string_view path, const Json& body,
                                                           http::Timeouts timeouts) {
  auto text = dump_compact(body);
  if (!text) return std::unexpected(std::string(http::kBuilderError));

  http::Request request;
  request.method = http::Method::kPost;
  request.url = std::string(base_url) + std::string(path);
  request.json_body = std::move(*text);
  request.timeouts = timeouts;
  auto document = exchange_for_json(request);
  if (!document) return std::unexpected(std::move(document.error()));

  auto access = string_member(*document, "access");
  if (!access) return std::unexpected(std::move(access.error()));
  auto refresh = string_member(*document, "refresh");
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  return AuthTokens{std::move(*access), std::move(*refresh)};
}

}  // namespace

std::expected<AuthTokens, std::string> login(std::string_view username, std::string_view password,
                                             std::string_view base_url, http::Timeouts timeouts) {
  Json body = Json::object();
  body["password"] = std::string(password);
  body["usernameOrEmail"] = std::string(username);
  return exchange_for_tokens(base_url, "/auth/login", body, timeouts);
}

std::expected<AuthTokens, std::string> refresh(std::string_view refresh_token,
                                               std::string_view base_url, http::Timeouts timeouts) {
  Json body = Json::object();
  body["refresh"] = std::string(refresh_token);
  return exchange_for_tokens(base_url, "/auth/refresh", body, timeouts);
}

std::expected<std::string, std::string> latest_version(std::string_view access_token,
                                                       std::string_view base_url,
                                                       http::Timeouts timeouts) {
  auto latest = latest_build(access_token, base_url, timeouts);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return std::move(latest->version);
}

namespace {

// {"builds":{"<platform>":{"size":N,"sha256":"<64 lower-case hex>"}}}; anything else says
// nothing, as it says nothing to a launcher that knows no such member.
std::optional<PublishedArchive> published_archive(const Json& answer) {
  const auto builds = answer.find("builds");
  if (builds == answer.end() || !builds->is_object()) return std::nullopt;
  const auto build = builds->find(platform::kPlatformName);
  if (build == builds->end() || !build->is_object()) return std::nullopt;
  const auto size = build->find("size");
  const auto sha256 = build->find("sha256");
  if (size == build->end() || !size->is_number_unsigned() || sha256 == build->end() ||
      !sha256->is_string())
    return std::nullopt;
  auto digest = platform::sha256_from_hex(sha256->get_ref<const std::string&>());
  if (!digest) return std::nullopt;
  return PublishedArchive{size->get<std::uint64_t>(), *digest};
}

}  // namespace

std::expected<LatestBuild, std::string> latest_build(std::string_view access_token,
                                                     std::string_view base_url,
                                                     http::Timeouts timeouts) {
  http::Request request;
  request.url = std::string(base_url) + "/client/latest";
  request.bearer_token = std::string(access_token);
  request.timeouts = timeouts;
  auto document = exchange_for_json(request);
  if (!document) return std::unexpected(std::move(document.error()));
  auto version = string_member(*document, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  return LatestBuild{std::move(*version), published_archive(document->value),
                     index_offered(*document)};
}

http::Request download_request(std::string_view access_token, std::string_view base_url,
                               http::Timeouts timeouts) {
  http::Request request;
  request.url =
      std::string(base_url) + "/client/download?platform=" + std::string(platform::kPlatformName);
  request.bearer_token = std::string(access_token);
  request.timeouts = timeouts;
  return request;
}

class BuildDownload::Handler : public DownloadHandler {
  using DownloadHandler::DownloadHandler;
};

BuildDownload::BuildDownload(const FrontEnd& app, const std::filesystem::path& archive,
                             RoomCheck room, const std::optional<PublishedArchive>& expected,
                             Partial partial)
    : handler_(std::make_unique<Handler>(app, archive, std::move(room), expected, partial)) {}
BuildDownload::~BuildDownload() = default;

http::ResponseHandler& BuildDownload::handler() {
  return *handler_;
}

http::Request BuildDownload::request(http::Request download) {
  return handler_->resume_request(std::move(download));
}

bool BuildDownload::resumed() const {
  return handler_->resumed();
}

bool BuildDownload::restart() const {
  return restart_ || handler_->restart();
}

std::expected<void, std::string> BuildDownload::finish(
    const std::expected<http::BodyEnd, std::string>& end) {
  Handler& handler = *handler_;
  if (!end) return std::unexpected(end.error());
  if (!is_success(handler.head().status))
    return std::unexpected(
        error_body(handler.head(), handler.error_bytes(), *end == http::BodyEnd::kBrokenOff));

  auto closed = handler.archive().close();
  if (*end == http::BodyEnd::kBrokenOff) return std::unexpected(std::string(http::kDecodeError));
  if (!closed) return std::unexpected(std::move(closed.error()));
  // Whatever the checks say, these bytes are never gone on from again.
  handler.forget_kept();
  if (auto matched = handler.digest()->finish(); !matched) {
    restart_ = handler.resumed();
    return std::unexpected("downloaded build does not match its " + matched.error() + " digest");
  }
  if (!handler.is_expected_build()) {
    restart_ = handler.resumed();
    return std::unexpected(std::string(kNotTheBuildNamed));
  }
  return {};
}

std::expected<void, std::string> download_build_to_file(
    const FrontEnd& app, std::string_view access_token, const std::filesystem::path& archive,
    std::string_view base_url, http::Timeouts timeouts, RoomCheck room,
    const std::optional<PublishedArchive>& expected) {
  BuildDownload download(app, archive, std::move(room), expected);
  return download.finish(
      http::exchange(download_request(access_token, base_url, timeouts), download.handler()));
}

std::expected<void, std::string> download_build_resuming(
    const FrontEnd& app, http::Session& session, const http::Request& request,
    const std::filesystem::path& archive, RoomCheck room,
    const std::optional<PublishedArchive>& expected) {
  BuildDownload download(app, archive, room, expected, Partial::kKeep);
  auto done = download.finish(session.exchange(download.request(request), download.handler()));
  if (done || !download.restart()) return done;
  // The kept part did not hold: from the first byte, once.
  (void)platform::remove_file(archive);
  BuildDownload anew(app, archive, std::move(room), expected, Partial::kKeep);
  return anew.finish(session.exchange(request, anew.handler()));
}

}  // namespace cairnlight::api_client
