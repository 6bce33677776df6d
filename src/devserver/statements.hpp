// Signed build statements on the studio's side (chunks/statement.hpp has the format): the key
// pair `keygen` writes, and the statement and signature that `publish` and `rollback` put beside
// an archive when they are given the secret key.
//
// Beside the versions, under the builds directory:
//   DIR/.sequence        the last publish sequence number issued, replaced by rename
//   DIR/.sequence.lock   held while a number is issued and until `latest` names its build
// A new number is one above both the recorded one and every statement in the directory, so it
// only grows, even when the record is lost with a copy of the directory.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "builds.hpp"
#include "chunks/signing.hpp"
#include "chunks/statement.hpp"
#include "platform/lock.hpp"

namespace cairnlight::devserver {

// Writes a new key pair: `path` the secret key (0600), `path`.pub the public key as one line. An
// existing file at either path is never replaced.
std::expected<chunks::PublicKey, std::string> write_key_pair(const std::string& path);

// The secret key from its file.
std::expected<chunks::SigningKey, std::string> load_signing_key(const std::string& path);

// What the signing of one build leaves held: the sequence lock, until `latest` names the build,
// so that of two signed publishes the later number is the later latest.
struct SignedBuild {
  platform::FileLock lock;
  std::uint64_t sequence = 0;
};

// Signs a statement for `version` with the next sequence number and writes it with its signature
// into `dir` (the version's directory, or its stage before it appears) as linux.zip.statement and
// linux.zip.sig, each replaced by rename.
std::expected<SignedBuild, std::string> write_signed_statement(
    const std::string& builds_dir, const std::string& dir, const std::string& version,
    const chunks::SignedDigest& archive, const std::optional<chunks::SignedDigest>& index,
    const chunks::SigningKey& key);

// Signs the already published `version` anew (for a rollback), from its recorded digest and its
// index as they lie, after the same checks a download makes.
std::expected<SignedBuild, std::string> resign_build(const std::string& builds_dir,
                                                     const std::string& version,
                                                     const chunks::SigningKey& key);

// The statement of a published version as its directory holds it (not checked against a key:
// these are the studio's own files); nothing when the version is unsigned.
std::expected<std::optional<chunks::BuildStatement>, std::string> read_published_statement(
    const std::string& builds_dir, const std::string& version);

// The version's statement or signature (`suffix` is chunks::kStatementSuffix or
// kSignatureSuffix), for serving: 404 when the build is unsigned, 500 above the launcher's cap.
std::expected<OpenStoreFile, ServeFailure> open_statement_file(const std::string& builds_dir,
                                                               const std::string& version,
                                                               std::string_view suffix);

}  // namespace cairnlight::devserver
