// Every exchange with the game backend. Each call makes its own HTTP client and keeps nothing.
// `base_url` is the compiled-in backend base URL unless a caller (a test) names another; likewise
// `timeouts` are our usual limits on a silent backend unless a caller shortens them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "front_end.hpp"
#include "platform/http/client.hpp"
#include "platform/sha256.hpp"
#include "records.hpp"

namespace cairnlight::api_client {

// The compiled-in backend base URL: scheme, host and port, no trailing slash.
std::string_view api_base_url();

// POST /auth/login.
std::expected<AuthTokens, std::string> login(std::string_view username, std::string_view password,
                                             std::string_view base_url = api_base_url(),
                                             http::Timeouts timeouts = {});

// POST /auth/refresh: a new pair for the refresh token, which the backend takes once. Only the
// terminal front end calls it; the window never refreshes.
std::expected<AuthTokens, std::string> refresh(std::string_view refresh_token,
                                               std::string_view base_url = api_base_url(),
                                               http::Timeouts timeouts = {});

// GET /client/latest: the latest build's version name.
std::expected<std::string, std::string> latest_version(std::string_view access_token,
                                                       std::string_view base_url = api_base_url(),
                                                       http::Timeouts timeouts = {});

// What a backend may say of the archive the latest version names (member "builds" of its answer,
// for this platform): what an update checks the bytes it installs against.
struct PublishedArchive {
  std::uint64_t size = 0;
  platform::Sha256Digest sha256{};

  bool operator==(const PublishedArchive&) const = default;
};

// The latest-version answer, with what it says of the archive it names (its member "builds",
// for this platform, beside "version").
struct LatestBuild {
  std::string version;
  // {"size":N,"sha256":"<hex>"}; nothing when the answer has no such member, or one that is not
  // of that form.
  std::optional<PublishedArchive> archive;
  // {"index":true}: the host publishes the build's chunk index beside the archive, so an update
  // may fetch only what changed. False when the answer says otherwise or nothing of that form:
  // the backend then speaks only the three exchanges and is taken at that.
  bool index = false;
};

// latest_version's exchange, request for request, with what the same answer offers.
std::expected<LatestBuild, std::string> latest_build(std::string_view access_token,
                                                     std::string_view base_url = api_base_url(),
                                                     http::Timeouts timeouts = {});

// Asked once the backend has answered with success and declared the body's length, before the
// archive file is created: the folder it goes in and that length. A failure ends the download
// with its message, nothing written.
using RoomCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& dir,
                                                                 std::uint64_t bytes)>;

// GET /client/download?platform=<platform>, streamed into `archive`, one "download-progress"
// event per received chunk. A write that fails (the disk filled) removes the partial archive.
// With `expected` (what the latest-version answer said of the archive) a body of another size or
// SHA-256 fails with kNotTheBuildNamed.
inline constexpr std::string_view kNotTheBuildNamed =
    "the downloaded build is not the one the backend named as the latest (it changed meanwhile); "
    "try again";
std::expected<void, std::string> download_build_to_file(
    const FrontEnd& app, std::string_view access_token, const std::filesystem::path& archive,
    std::string_view base_url = api_base_url(), http::Timeouts timeouts = {}, RoomCheck room = {},
    const std::optional<PublishedArchive>& expected = std::nullopt);

// Whether a download cut short leaves its bytes for the next run to go on from (the terminal's
// whole-archive update) or the archive is always written from its first byte (the window's, as
// a backend of the three exchanges expects it).
enum class Partial { kDiscard, kKeep };

// The request download_build_to_file sends, for a caller that adds headers (a range) to it.
http::Request download_request(std::string_view access_token,
                               std::string_view base_url = api_base_url(),
                               http::Timeouts timeouts = {});

// download_build_to_file's receiving end, for a caller that sent the request itself: handler()
// takes a response as download_build_to_file does (a success body into `archive` with the digest
// check and progress events, an error body for the message), finish() gives the same outcome.
class BuildDownload {
 public:
  BuildDownload(const FrontEnd& app, const std::filesystem::path& archive, RoomCheck room = {},
                const std::optional<PublishedArchive>& expected = std::nullopt,
                Partial partial = Partial::kDiscard);
  ~BuildDownload();
  BuildDownload(const BuildDownload&) = delete;
  BuildDownload& operator=(const BuildDownload&) = delete;

  // `download` as it is to be sent: with Partial::kKeep and a kept part of an archive that a
  // strong ETag named, for the rest of it (Range, If-Range on that ETag).
  http::Request request(http::Request download);
  http::ResponseHandler& handler();
  std::expected<void, std::string> finish(const std::expected<http::BodyEnd, std::string>& end);
  // The body went on from a kept part (whose bytes the checks covered too).
  bool resumed() const;
  // The answer to a resumed request was not the rest of the kept part, or the archive so made
  // failed its check: the kept part is void and the download is due again from the first byte.
  bool restart() const;

 private:
  class Handler;
  std::unique_ptr<Handler> handler_;
  bool restart_ = false;
};

// The terminal's whole-archive download through `session`: as download_build_to_file, keeping
// a part cut short and going on from it at the next run; a kept part that does not hold (another
// build, a whole-object answer, a failed check) is dropped and the archive fetched from its
// first byte, never a byte of two builds in one archive.
std::expected<void, std::string> download_build_resuming(
    const FrontEnd& app, http::Session& session, const http::Request& request,
    const std::filesystem::path& archive, RoomCheck room = {},
    const std::optional<PublishedArchive>& expected = std::nullopt);

}  // namespace cairnlight::api_client
