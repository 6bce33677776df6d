// Every exchange with the game backend. Each call makes its own HTTP client and keeps nothing.
// `base_url` is the compiled-in backend base URL unless a caller (a test) names another; likewise
// `timeouts` are our usual limits on a silent backend unless a caller shortens them.
#pragma once

#include <expected>
#include <filesystem>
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
struct LatestBuild {
  std::string version;
  // Nothing when the answer has no such member, or one that is not of that form.
  std::optional<PublishedArchive> archive;
};
// GET /client/latest, as latest_version, with what it says of the archive.
std::expected<LatestBuild, std::string> latest_build(std::string_view access_token,
                                                     std::string_view base_url = api_base_url(),
                                                     http::Timeouts timeouts = {});

// GET /client/download?platform=<platform>, streamed into `archive`, one "download-progress"
// event per received chunk. With `expected` (what the latest-version answer said of the archive)
// a body of another size or SHA-256 fails with kNotTheBuildNamed.
inline constexpr std::string_view kNotTheBuildNamed =
    "the downloaded build is not the one the backend named as the latest (it changed meanwhile); "
    "try again";
std::expected<void, std::string> download_build_to_file(
    const FrontEnd& app, std::string_view access_token, const std::filesystem::path& archive,
    std::string_view base_url = api_base_url(), http::Timeouts timeouts = {},
    const std::optional<PublishedArchive>& expected = std::nullopt);

// The request download_build_to_file sends, for a caller that adds headers (a range) to it.
http::Request download_request(std::string_view access_token,
                               std::string_view base_url = api_base_url(),
                               http::Timeouts timeouts = {});

// download_build_to_file's receiving end, for a caller that sent the request itself: handler()
// takes a response as download_build_to_file does (a success body into `archive` with the digest
// check and progress events, an error body for the message), finish() gives the same outcome.
class BuildDownload {
 public:
  BuildDownload(const FrontEnd& app, const std::filesystem::path& archive,
                const std::optional<PublishedArchive>& expected = std::nullopt);
  ~BuildDownload();
  BuildDownload(const BuildDownload&) = delete;
  BuildDownload& operator=(const BuildDownload&) = delete;

  http::ResponseHandler& handler();
  std::expected<void, std::string> finish(const std::expected<http::BodyEnd, std::string>& end);

 private:
  class Handler;
  std::unique_ptr<Handler> handler_;
};

}  // namespace cairnlight::api_client
