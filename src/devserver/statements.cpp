/*
 * Issues signed statements for builds and reads them back, and creates and loads the keys that
 * sign them. Both a new publish and a re-signing end in write_signed_statement(), which takes the
 * sequence lock, gets a number from next_sequence(), records it, and then writes the statement and
 * its signature. The lock travels out in the returned SignedBuild, so the caller decides how long
 * other signers wait.
 */
#include "statements.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <vector>

#include "builds.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "platform/ascii.hpp"
#include "platform/beneath.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
#include "state_file.hpp"

namespace cairnlight::devserver {

namespace {

constexpr const char* kArchiveName = "linux.zip";
constexpr const char* kPlatform = "linux";

std::string statement_path(const std::string& dir) {
  return dir + "/" + kArchiveName + std::string(chunks::kStatementSuffix);
}
std::string signature_path(const std::string& dir) {
  return dir + "/" + kArchiveName + std::string(chunks::kSignatureSuffix);
}

// Keeps three outcomes apart: an error for an unreadable or damaged file, nullopt for a build with
// no statement, and otherwise the parsed statement.
std::expected<std::optional<chunks::BuildStatement>, std::string> read_statement_in(
    const std::string& dir) {
  bool missing = false;
  auto text = read_small_file(statement_path(dir), chunks::kMaxStatementSize, &missing);
  if (!text) return std::unexpected(text.error());
  if (missing) return std::nullopt;
  auto statement = chunks::parse_statement(*text);
  if (!statement) return std::unexpected(statement_path(dir) + " is damaged: " + statement.error());
  return *statement;
}

// One above the recorded number and every statement of the directory.
std::expected<std::uint64_t, std::string> next_sequence(const std::string& builds_dir) {
  // Stays 0 when there is neither a record nor a statement, so the first number issued is 1. With
  // 7 recorded and statements numbered 5 and 9, the result is 10. The caller must hold the
  // sequence lock, or two signers could get the same number.
  std::uint64_t highest = 0;
  bool missing = false;
  auto recorded = read_small_file(builds_dir + "/.sequence", kMaxSmallFile, &missing);
  if (!recorded) return std::unexpected(recorded.error());
  if (!missing) {
    std::string_view text = *recorded;
    // write_signed_statement() ends the record with one newline, which the number parser should
    // not see.
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto number = platform::parse_decimal<std::uint64_t>(text);
    if (!number) return std::unexpected(builds_dir + "/.sequence is damaged");
    highest = *number;
  }
  std::error_code error;
  // A failed step sets `error` and ends the loop; the check after it keeps a partly read directory
  // from yielding a number that is too low.
  for (std::filesystem::directory_iterator it(builds_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string version = it->path().filename().string();
    // Passes over entries that are not versions, since the builds directory also holds the
    // sequence files.
    if (!check_version_name(version)) continue;
    auto statement = read_statement_in(it->path().string());
    // A damaged statement may hold the highest number: issuing past it blindly could repeat one.
    if (!statement) return std::unexpected(statement.error());
    if (*statement) highest = std::max(highest, (*statement)->sequence);
  }
  if (error)
    return std::unexpected("cannot read builds directory " + builds_dir + ": " +
                           platform::system_error_text(error.value()));
  return highest + 1;
}

std::optional<chunks::SignedDigest> digest_from_hex(std::uint64_t size, std::string_view hex) {
  auto sha256 = platform::sha256_from_hex(hex);
  if (!sha256) return std::nullopt;
  return chunks::SignedDigest{size, *sha256};
}

}  // namespace

std::expected<chunks::PublicKey, std::string> write_key_pair(const std::string& path) {
  const std::string public_path = path + ".pub";
  // Looks at both paths before anything is written, so a public file in the way does not cost a
  // fresh secret key. The exclusive writes below still catch a file that appears in between.
  for (const std::string& file : {path, public_path})
    if (platform::exists(file))
      return std::unexpected(file + " exists already; a key is never overwritten");
  auto key = chunks::SigningKey::generate();
  if (!key) return std::unexpected(key.error());
  std::string secret = key->secret_text();
  auto created = platform::write_file_once(path, secret, 0600);
  std::fill(secret.begin(), secret.end(), '\0');
  if (!created) return std::unexpected("cannot write " + path + ": " + created.error());
  if (!*created) return std::unexpected(path + " exists already; a key is never overwritten");
  auto created_public = platform::write_file_once(
      public_path, chunks::public_key_text(key->public_key()) + "\n", 0644);
  // Covers both a failed write and a file that was there already, which is reported as false
  // rather than as an error.
  if (!created_public || !*created_public) {
    // A secret key without its public half is of no use; the next keygen should start clean.
    (void)platform::remove_file(path);
    return std::unexpected(created_public
                               ? public_path + " exists already; a key is never overwritten"
                               : "cannot write " + public_path + ": " + created_public.error());
  }
  return key->public_key();
}

std::expected<chunks::SigningKey, std::string> load_signing_key(const std::string& path) {
  // No `missing` flag is passed, so an absent key file is an error and not an empty key.
  auto text = read_small_file(path, 4096);
  if (!text) return std::unexpected("signing key: " + text.error());
  auto key = chunks::SigningKey::from_text(*text);
  std::fill(text->begin(), text->end(), '\0');
  if (!key) return std::unexpected("signing key " + path + ": " + key.error());
  return key;
}

std::expected<SignedBuild, std::string> write_signed_statement(
    const std::string& builds_dir, const std::string& dir, const std::string& version,
    const chunks::SignedDigest& archive, const std::optional<chunks::SignedDigest>& index,
    const chunks::SigningKey& key) {
  // Taken before the number is worked out and moved into the result at the end; on an early return
  // it is released with this variable.
  auto lock = platform::FileLock::acquire(builds_dir + "/.sequence.lock");
  if (!lock)
    return std::unexpected("cannot lock " + builds_dir + "/.sequence.lock: " + lock.error());
  auto sequence = next_sequence(builds_dir);
  if (!sequence) return std::unexpected(sequence.error());
  // The number is spent before it is used: a publish that fails later leaves a gap, never a
  // number given twice.
  if (auto ok = replace_file(builds_dir + "/.sequence", std::to_string(*sequence) + "\n"); !ok)
    return std::unexpected(ok.error());
  const std::string statement = chunks::encode_statement(
      chunks::BuildStatement{version, kPlatform, *sequence, archive, index});
  // The signature below is made over this same string, so it matches the written statement byte
  // for byte.
  if (auto ok = replace_file(statement_path(dir), statement); !ok)
    return std::unexpected(ok.error());
  if (auto ok = replace_file(signature_path(dir), chunks::sign_statement(key, statement)); !ok)
    return std::unexpected(ok.error());
  return SignedBuild{std::move(*lock), *sequence};
}

std::expected<SignedBuild, std::string> resign_build(const std::string& builds_dir,
                                                     const std::string& version,
                                                     const chunks::SigningKey& key) {
  auto build = open_build(builds_dir, version);
  if (!build) return std::unexpected(build.error().detail);
  // Uses the size and digest recorded for the build; the archive is not hashed again here, while
  // the index below is.
  auto archive = digest_from_hex(build->size, build->sha256_hex);
  if (!archive) return std::unexpected("build " + version + ": linux.json is damaged");
  std::optional<chunks::SignedDigest> index;
  auto index_file = open_build_index(builds_dir, version);
  if (index_file) {
    auto hex = sha256_file_hex(index_file->file->get(), index_file->size);
    // Hashes through the file that is already open, so the digest and the size belong to the same
    // file even if the path is replaced meanwhile.
    if (!hex) return std::unexpected("build " + version + " index: " + hex.error());
    index = digest_from_hex(index_file->size, *hex);
  } else if (index_file.error().status != 404) {
    return std::unexpected(index_file.error().detail);
  }
  // The sequence lock is taken only inside this call, so the hashing above does not hold up other
  // signers.
  return write_signed_statement(builds_dir, builds_dir + "/" + version, version, *archive, index,
                                key);
}

std::expected<std::optional<chunks::BuildStatement>, std::string> read_published_statement(
    const std::string& builds_dir, const std::string& version) {
  return read_statement_in(builds_dir + "/" + version);
}

std::expected<OpenStoreFile, ServeFailure> open_statement_file(const std::string& builds_dir,
                                                               const std::string& version,
                                                               std::string_view suffix) {
  const std::string relative = version + "/" + kArchiveName + std::string(suffix);
  // A suffix other than the statement's gets the signature's cap.
  const std::uint64_t cap =
      suffix == chunks::kStatementSuffix ? chunks::kMaxStatementSize : chunks::kMaxSignatureSize;
  return open_store_file(builds_dir, relative, cap);
}

}  // namespace cairnlight::devserver
