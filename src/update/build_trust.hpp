// What the launcher accepts before a byte of a new build goes into the install, when it pins
// keys (CAIRNLIGHT_TRUSTED_KEYS): the build's signed statement (chunks/statement.hpp), fetched
// beside the download's final URL and checked over its raw bytes, then the bytes that arrive
// held against its digests. With no key pinned nothing here is asked and no request is made.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunks/index.hpp"
#include "chunks/signing.hpp"
#include "chunks/statement.hpp"
#include "install/install_dir.hpp"
#include "install/manifest.hpp"
#include "platform/http/client.hpp"
#include "platform/sha256.hpp"
#include "trusted_keys.hpp"

namespace cairnlight::build_trust {

struct PinnedKeys {
  std::vector<chunks::PublicKey> keys;
  bool any() const { return !keys.empty(); }
};

// The keys of the setting (the compiled-in one unless a test gives another). A setting that does
// not hold keys keygen wrote fails, and with it every update: it never means "no key".
std::expected<PinnedKeys, std::string> pinned_keys(
    std::string_view setting = compiled_trusted_keys());

// The accepted statement of the installed build, as the install's state keeps it.
struct InstalledStatement {
  std::string version;
  std::uint64_t sequence = 0;
  chunks::KeyId key{};
};

// Hashes the body of a successful response as it streams through to `inner`, which sees
// everything unchanged. The hashing runs on a thread of its own, beside the transfer and the
// writes (a GiB costs about 0.7 s of SHA-256 here), with at most a few MiB waiting for it.
class HashingHandler : public http::ResponseHandler {
 public:
  explicit HashingHandler(http::ResponseHandler& inner);
  ~HashingHandler() override;
  HashingHandler(const HashingHandler&) = delete;
  HashingHandler& operator=(const HashingHandler&) = delete;

  std::expected<void, std::string> on_head(const http::ResponseHead& head) override;
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override;

  std::uint64_t size() const { return size_; }
  // The digest of what went through, once every byte is hashed; call once.
  platform::Sha256Digest finish();

 private:
  struct Worker;
  http::ResponseHandler& inner_;
  bool success_ = false;
  std::uint64_t size_ = 0;
  std::unique_ptr<Worker> worker_;
};

// SHA-256 and size of a file as it lies, for a whole archive that arrived by another way.
std::expected<chunks::SignedDigest, std::string> digest_of_file(const std::string& path);

// "key KEYID, sequence N": who signed an installed build, for `status`.
std::string describe(const InstalledStatement& statement);

// ---- What the update paths ask (only when keys are pinned) ----

// The statement accepted for a new build, with the bytes it was accepted from.
struct Accepted {
  chunks::AcceptedStatement accepted;
  std::string statement;
  std::string signature;

  const chunks::BuildStatement& statement_of() const { return accepted.statement; }
};

// The floor a new build's statement may not go below: the highest the install recorded.
std::optional<InstalledStatement> installed_statement(install::InstallDir& dir);

// The download as its last exchange on `session` ended: the redirect's URL, and the token only
// when that is the request's own origin.
http::Request final_request(const http::Session& session, http::Request download);

// GETs the statement and the signature beside `download` (its URL the archive's final one; its
// token is sent only when `download` carries one, as for the index), neither read beyond its
// cap, and accepts them for `version` over the install's floor, keeping the bytes. A failure is
// a message that starts with "build refused: ".
std::expected<Accepted, std::string> fetch_and_accept(http::Session& session,
                                                      const http::Request& download,
                                                      const PinnedKeys& keys,
                                                      install::InstallDir& dir,
                                                      std::string_view version);

// The build's index beside `download`, its bytes held against the statement's digest before
// they are decoded. A build whose statement names no index fails.
std::expected<chunks::BuildIndex, std::string> fetch_signed_index(
    http::Session& session, const http::Request& download, const chunks::BuildStatement& statement);

// Every file the archive's directory would install is one the signed index names, with its size
// and CRC-32, and the index names no other.
std::expected<void, std::string> check_files_against_index(
    std::span<const install::ArchiveFile> files, const chunks::BuildIndex& index);

// What the signed index says of each file, for the manifest.
std::unordered_map<std::string, install::FileHashes> hashes_of(const chunks::BuildIndex& index);

// The staged files (under their staged names in `staging`) hold the bytes the signed hashes name.
std::expected<void, std::string> check_staged_files(
    const std::filesystem::path& staging, std::span<const install::ArchiveFile> files,
    const std::unordered_map<std::string, install::FileHashes>& hashes);

// A whole archive accepted for installing: its statement, and what the signed index (when the
// build has one) says of its files, for the manifest.
struct SignedBuild {
  Accepted accepted;
  std::unordered_map<std::string, install::FileHashes> hashes;
};

// The whole-archive path's checks once every byte is in the archive file (`archive` its size and
// SHA-256, hashed as it arrived): the statement, the archive against its signed digest, and the
// signed index's hashes. `download` is the archive's final request.
std::expected<SignedBuild, std::string> accept_whole_archive(
    http::Session& session, const http::Request& download, const PinnedKeys& keys,
    install::InstallDir& dir, std::string_view version, const chunks::SignedDigest& archive);

// Gives the manifest of `version` the signed hashes of its files (those the unpack recorded).
std::expected<void, std::string> add_signed_hashes(
    install::InstallDir& dir, const std::string& version,
    const std::unordered_map<std::string, install::FileHashes>& hashes);

// Records the accepted statement in the install's state; `keep` is the version whose row stays
// beside it (the installed build's, until the new one is recorded).
std::expected<void, std::string> record(install::InstallDir& dir, const Accepted& accepted);

// Who signed the installed build, for `status` (as describe() says it); with keys
// pinned and no statement recorded, that none is; nothing when neither holds.
std::optional<std::string> signer_of(install::InstallDir& dir,
                                     std::string_view setting = compiled_trusted_keys());

// Before a launch: the installed build's statement recorded and still checking out against the
// pinned keys, and the executable the file the install recorded.
std::expected<void, std::string> check_before_launch(install::InstallDir& dir,
                                                     const PinnedKeys& keys);

}  // namespace cairnlight::build_trust
