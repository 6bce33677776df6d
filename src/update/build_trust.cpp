#include "update/build_trust.hpp"

#include <vector>

#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

namespace cairnlight::build_trust {

namespace {

using chunks::refusal;

// A small body read up to a cap: whether the host has it, and its bytes.
class CappedBody : public http::ResponseHandler {
 public:
  explicit CappedBody(std::size_t cap) : cap_(cap) {}
  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    status_ = head.status;
    if (auto length = head.content_length(); ok() && length && *length > cap_) over_cap_ = true;
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    // One byte past the cap is enough to refuse it; an error body is not read at all.
    if (!ok() || over_cap_) return http::BodyStep::kStop;
    const std::size_t room = cap_ + 1 - bytes_.size();
    bytes_.append(chunk.data(), std::min(room, chunk.size()));
    if (bytes_.size() > cap_) {
      over_cap_ = true;
      return http::BodyStep::kStop;
    }
    return http::BodyStep::kContinue;
  }

  bool ok() const { return status_ >= 200 && status_ <= 299; }
  int status() const { return status_; }
  bool over_cap() const { return over_cap_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t cap_;
  int status_ = 0;
  bool over_cap_ = false;
  std::string bytes_;
};

// The statement's or the signature's bytes; `what` names it in the message.
std::expected<std::string, std::string> fetch_capped(http::Session& session,
                                                     const http::Request& download, std::string url,
                                                     std::size_t cap, std::string_view what) {
  http::Request request;
  request.url = std::move(url);
  request.bearer_token = download.bearer_token;
  request.timeouts = download.timeouts;
  CappedBody body(cap);
  auto end = session.exchange(request, body);
  if (!end)
    return std::unexpected(refusal("cannot fetch its " + std::string(what) + ": " + end.error()));
  if (body.status() == 404 || body.status() == 410)
    return std::unexpected(refusal("it has no " + std::string(what) + " (the host answered " +
                                   std::to_string(body.status()) + ")"));
  if (!body.ok())
    return std::unexpected(refusal("cannot fetch its " + std::string(what) +
                                   ": the host answered " + std::to_string(body.status())));
  if (body.over_cap())
    return std::unexpected(
        refusal("its " + std::string(what) + " is larger than " + std::to_string(cap) + " bytes"));
  if (*end == http::BodyEnd::kBrokenOff)
    return std::unexpected(refusal("its " + std::string(what) + " broke off"));
  return body.bytes();
}

}  // namespace

std::expected<PinnedKeys, std::string> pinned_keys(std::string_view setting) {
  auto keys = chunks::parse_public_keys(setting);
  if (!keys) return std::unexpected("the launcher's pinned keys are damaged: " + keys.error());
  return PinnedKeys{std::move(*keys)};
}

std::expected<chunks::AcceptedStatement, std::string> fetch_statement(
    http::Session& session, const http::Request& download, const PinnedKeys& keys,
    std::string_view version, const std::optional<InstalledStatement>& installed) {
  auto statement = fetch_capped(session, download, chunks::statement_url(download.url),
                                chunks::kMaxStatementSize, "signed statement");
  if (!statement) return std::unexpected(statement.error());
  auto signature = fetch_capped(session, download, chunks::signature_url(download.url),
                                chunks::kMaxSignatureSize, "signature");
  if (!signature) return std::unexpected(signature.error());
  chunks::StatementExpectation expected{version, platform::kPlatformName, std::nullopt, {}};
  if (installed) {
    expected.installed_sequence = installed->sequence;
    expected.installed_version = installed->version;
  }
  return chunks::accept_statement(keys.keys, *statement, *signature, expected);
}

std::expected<void, std::string> HashingHandler::on_head(const http::ResponseHead& head) {
  success_ = head.status >= 200 && head.status <= 299;
  return inner_.on_head(head);
}

std::expected<http::BodyStep, std::string> HashingHandler::on_chunk(std::span<const char> chunk) {
  if (success_) {
    hasher_.update({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    size_ += chunk.size();
  }
  return inner_.on_chunk(chunk);
}

std::expected<chunks::SignedDigest, std::string> digest_of_file(const std::string& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error().text);
  platform::advise_sequential(opened->get());
  platform::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    auto n = platform::read_at(opened->get(), size, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), *n});
    size += *n;
  }
  return chunks::SignedDigest{size, hasher.finish()};
}

std::string describe(const InstalledStatement& statement) {
  return "signed by key " + chunks::key_id_hex(statement.key) + ", sequence " +
         std::to_string(statement.sequence);
}

}  // namespace cairnlight::build_trust
