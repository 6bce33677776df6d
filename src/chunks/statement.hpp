// The signed statement of a published build: what the studio vouches for, in a few lines that are
// signed as they lie on the host. It travels as two plain files beside the archive:
//
//   DIR/VERSION/linux.zip.statement   the statement, exactly these lines, each ended by "\n":
//       cairnlight-build-statement 1
//       version VERSION
//       platform linux
//       sequence N
//       archive SIZE SHA256
//       index SIZE SHA256            (only when the build has an index)
//     N is the publish sequence number, which only grows within a builds directory (a rollback
//     states the old build anew under a higher one); SIZE is decimal, SHA256 64 lower-case hex.
//   DIR/VERSION/linux.zip.sig         "ed25519 KEYID SIGNATURE\n": the id of the key
//     (signing.hpp) and the Ed25519 signature, in base64, over the statement's bytes as they are.
//
// A launcher finds both from the archive's final URL (after redirects), as it finds the index: the
// query and fragment dropped, ".statement" or ".sig" appended. It reads neither beyond its cap,
// checks the signature over the raw bytes, and only then parses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chunks/signing.hpp"
#include "platform/sha256.hpp"

namespace cairnlight::chunks {

inline constexpr std::string_view kStatementSuffix = ".statement";
inline constexpr std::string_view kSignatureSuffix = ".sig";
// A statement is about 250 bytes and a signature file 114; anything far larger is refused unread.
inline constexpr std::size_t kMaxStatementSize = 4096;
inline constexpr std::size_t kMaxSignatureSize = 1024;
inline constexpr std::string_view kStatementFormat = "cairnlight-build-statement 1";

struct SignedDigest {
  std::uint64_t size = 0;
  platform::Sha256Digest sha256{};

  bool operator==(const SignedDigest&) const = default;
};

struct BuildStatement {
  std::string version;
  std::string platform;
  std::uint64_t sequence = 0;
  SignedDigest archive;
  std::optional<SignedDigest> index;

  bool operator==(const BuildStatement&) const = default;
};

// The statement's bytes, which are what gets signed.
std::string encode_statement(const BuildStatement& statement);
// The statement from its bytes, strictly: exactly the form encode_statement writes. Called on
// bytes whose signature has been checked (accept_statement), and by the publisher on its own.
std::expected<BuildStatement, std::string> parse_statement(std::string_view bytes);

struct StatementSignature {
  KeyId key{};
  Signature signature{};
};

// The signature file for `statement`, signed with `key`.
std::string sign_statement(const SigningKey& key, std::string_view statement);
std::expected<StatementSignature, std::string> parse_signature_file(std::string_view bytes);

// What a launcher holds a new build's statement against.
struct StatementExpectation {
  std::string_view version;   // the version the latest-version answer named
  std::string_view platform;  // the platform this launcher downloads for
  // The accepted statement of the installed build, when one is recorded.
  std::optional<std::uint64_t> installed_sequence;
  std::string_view installed_version;
};

struct AcceptedStatement {
  BuildStatement statement;
  KeyId key{};
};

// Every check of a fetched statement and signature, in this order: the caps, the signature
// file's form, a pinned key with its id, the signature over the statement's raw bytes; only then
// the statement is parsed and held against `expected`. A failure is the message a player sees:
// it starts with "build refused: " and says what failed.
std::expected<AcceptedStatement, std::string> accept_statement(
    std::span<const PublicKey> pinned, std::string_view statement, std::string_view signature,
    const StatementExpectation& expected);

// "build refused: " and `what`: for the checks the fetch and the update paths make themselves
// (a statement or signature the host does not have, bytes that differ from the signed digests).
std::string refusal(std::string_view what);

// Checks bytes that arrived against a signed digest; `what` names them in the message
// ("the archive", "the build's index").
std::expected<void, std::string> check_signed_digest(const SignedDigest& signed_digest,
                                                     std::uint64_t size,
                                                     const platform::Sha256Digest& sha256,
                                                     std::string_view what);

// The statement's and the signature's URLs for the archive's final URL.
std::string statement_url(std::string_view archive_url);
std::string signature_url(std::string_view archive_url);

}  // namespace cairnlight::chunks
