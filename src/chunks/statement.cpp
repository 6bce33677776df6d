/*
 * Writes, signs, parses and judges the short text that binds a build's version, platform and
 * sequence number to the size and SHA-256 of its archive and, if listed, its index. Publishing
 * goes through encode_statement and then sign_statement, over the same bytes. accept_statement
 * picks the pinned key by its id, verifies the signature over the raw text, and only then parses
 * it and compares it with what the caller expects. The digests it returns can be held against real
 * data with check_signed_digest. The parsers give bare reasons, to which accept_statement adds the
 * common refusal prefix.
 */
#include "chunks/statement.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/utf8.hpp"

namespace cairnlight::chunks {

namespace {

using Failure = std::unexpected<std::string>;

// A view of the same memory, not a copy, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view archive_without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Decimal without sign or leading zeros, as encode_statement writes it.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // UINT64_MAX has 20 digits, so a longer text cannot fit. "0" passes and "07" does not, which
  // leaves each number a single spelling.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still be too large, as 99999999999999999999 is; from_chars reports that as
  // an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The limit of 128 counts bytes, not characters. Control characters are refused because a line
// break inside a version would start a new line of the statement.
bool is_version_text(std::string_view version) {
  if (version.empty() || version.size() > 128 || !platform::is_utf8(version)) return false;
  return std::none_of(version.begin(), version.end(), [](char c) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string digest_line(std::string_view name, const SignedDigest& digest) {
  return std::string(name) + ' ' + std::to_string(digest.size) + ' ' +
         platform::to_hex(digest.sha256) + '\n';
}

// Splits at the first space, so a second one stays in the hash part and makes it no valid digest.
std::optional<SignedDigest> parse_digest(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto size = parse_number(value.substr(0, space));
  auto sha256 = platform::sha256_from_hex(value.substr(space + 1));
  if (!size || !sha256) return std::nullopt;
  return SignedDigest{*size, *sha256};
}

}  // namespace

// The order of lines is fixed because parse_statement reads them by position. Values are written
// as given: the caller must supply what the parser accepts, such as a sequence of at least 1 and a
// platform of lower-case letters.
std::string encode_statement(const BuildStatement& statement) {
  std::string out = std::string(kStatementFormat) + '\n';
  out += "version " + statement.version + '\n';
  out += "platform " + statement.platform + '\n';
  out += "sequence " + std::to_string(statement.sequence) + '\n';
  out += digest_line("archive", statement.archive);
  if (statement.index) out += digest_line("index", *statement.index);
  return out;
}

std::expected<BuildStatement, std::string> parse_statement(std::string_view bytes) {
  if (bytes.size() > kMaxStatementSize)
    return Failure("it is larger than " + std::to_string(kMaxStatementSize) + " bytes");
  // The split below relies on this: with no final line break, find would return npos, end + 1
  // would wrap to 0, and the loop would never advance. It also refuses empty input.
  if (!bytes.ends_with('\n')) return Failure("its last line has no line break");
  std::vector<std::string_view> lines;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    // Empty lines are kept, so a stray blank line changes the count or the positions and is
    // refused.
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.empty() || lines[0] != kStatementFormat)
    return Failure("it does not start with \"" + std::string(kStatementFormat) + "\"");
  if (lines.size() < 5 || lines.size() > 6) return Failure("it has not 5 or 6 lines");
  // The value of line `n`, which must be named `name`.
  auto value = [&](std::size_t n, std::string_view name) -> std::optional<std::string_view> {
    const std::string_view line = lines[n];
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ')
      return std::nullopt;
    return line.substr(name.size() + 1);
  };
  BuildStatement statement;
  auto version = value(1, "version");
  if (!version || !is_version_text(*version)) return Failure("line 2 is not a version");
  statement.version = *version;
  auto platform = value(2, "platform");
  // The empty case needs its own test, as all_of is true for an empty range.
  if (!platform || platform->empty() ||
      !std::all_of(platform->begin(), platform->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return Failure("line 3 is not a platform");
  statement.platform = *platform;
  auto sequence_text = value(3, "sequence");
  auto sequence = sequence_text ? parse_number(*sequence_text) : std::nullopt;
  // Kept as a signed 64-bit column by the launcher's state: larger numbers are not ours.
  if (!sequence || *sequence == 0 || *sequence > std::uint64_t(INT64_MAX))
    return Failure("line 4 is not a sequence number");
  statement.sequence = *sequence;
  auto archive_text = value(4, "archive");
  auto archive = archive_text ? parse_digest(*archive_text) : std::nullopt;
  if (!archive) return Failure("line 5 is not the archive's size and SHA-256");
  statement.archive = *archive;
  // With six lines the last has to be the index; a line of any other name is refused, not skipped.
  if (lines.size() == 6) {
    auto index_text = value(5, "index");
    auto index = index_text ? parse_digest(*index_text) : std::nullopt;
    if (!index) return Failure("line 6 is not the index's size and SHA-256");
    statement.index = *index;
  }
  return statement;
}

// Signs the text exactly as passed, so the statement must be published byte for byte the same:
// even a changed line break makes the signature fail.
std::string sign_statement(const SigningKey& key, std::string_view statement) {
  return "ed25519 " + key_id_hex(key_id(key.public_key())) + ' ' +
         base64(key.sign(bytes_of(statement))) + '\n';
}

// The length is fixed at 8 + 16 + 1 + 88 + 1 = 114 bytes. Checking it first keeps the fixed
// offsets used below inside the text.
std::expected<StatementSignature, std::string> parse_signature_file(std::string_view bytes) {
  constexpr std::string_view kAlgorithm = "ed25519 ";
  StatementSignature out;
  // "ed25519 " + 16 hex digits + " " + 88 base64 characters + "\n".
  if (bytes.size() != kAlgorithm.size() + 16 + 1 + 88 + 1 || !bytes.starts_with(kAlgorithm) ||
      bytes[kAlgorithm.size() + 16] != ' ' || !bytes.ends_with('\n'))
    return Failure("it is not \"ed25519 KEYID SIGNATURE\"");
  const std::string_view id = bytes.substr(kAlgorithm.size(), 16);
  for (std::size_t i = 0; i < out.key.size(); ++i) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(id[2 * i]), low = digit(id[2 * i + 1]);
    if (high < 0 || low < 0) return Failure("its key id is not 16 lower-case hex digits");
    // Two digits make a byte: "a3" gives 10 << 4 | 3, which is 163.
    out.key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // The signature starts at 8 + 17 = 25 and ends at 113, just before the line break.
  if (!decode_base64(bytes.substr(kAlgorithm.size() + 17, 88), out.signature))
    return Failure("its signature is not 64 bytes in base64");
  return out;
}

std::string refusal(std::string_view what) {
  return "build refused: " + std::string(what);
}

// The order of checks matters: sizes first, so that oversized input is not processed, then key and
// signature, and the statement's own fields last. Messages quote those fields only after the
// signature has held.
std::expected<AcceptedStatement, std::string> accept_statement(
    std::span<const PublicKey> pinned, std::string_view statement, std::string_view signature,
    const StatementExpectation& expected) {
  if (statement.size() > kMaxStatementSize)
    return Failure(
        refusal("its statement is larger than " + std::to_string(kMaxStatementSize) + " bytes"));
  if (signature.size() > kMaxSignatureSize)
    return Failure(
        refusal("its signature is larger than " + std::to_string(kMaxSignatureSize) + " bytes"));
  if (pinned.empty()) return Failure(refusal("this launcher pins no key"));
  auto parsed_signature = parse_signature_file(signature);
  if (!parsed_signature)
    return Failure(refusal("its signature file is damaged: " + parsed_signature.error()));
  // The id only selects a key, and the first pinned key with that id is used; whether the
  // signature holds is decided with the full key.
  const auto key = std::find_if(pinned.begin(), pinned.end(), [&](const PublicKey& candidate) {
    return key_id(candidate) == parsed_signature->key;
  });
  if (key == pinned.end())
    return Failure(refusal("it is signed by key " + key_id_hex(parsed_signature->key) +
                           ", which this launcher does not trust"));
  // The bytes as they came: nothing of them is read before this holds.
  if (!signature_valid(*key, bytes_of(statement), parsed_signature->signature))
    return Failure(refusal("its signature does not match its statement"));

  auto parsed = parse_statement(statement);
  if (!parsed) return Failure(refusal("its signed statement is damaged: " + parsed.error()));
  // A valid signature alone is not enough: a genuine statement for another platform or version
  // would pass it, so both are compared with what was asked for.
  if (parsed->platform != expected.platform)
    return Failure(refusal("its statement is for " + parsed->platform + ", not " +
                           std::string(expected.platform)));
  if (parsed->version != expected.version)
    return Failure(refusal("its statement names version " + parsed->version + ", not " +
                           std::string(expected.version)));
  // Without an installed sequence there is nothing to compare and any number passes. With 7
  // installed, 6 is refused, 8 is accepted, and 7 is accepted only for the installed version,
  // which still lets the same build be installed again.
  if (expected.installed_sequence) {
    if (parsed->sequence < *expected.installed_sequence)
      return Failure(refusal("its sequence number " + std::to_string(parsed->sequence) +
                             " is lower than the installed build's (" +
                             std::to_string(*expected.installed_sequence) +
                             "): an older statement replayed"));
    // One publish, one number: the same number for another version was not made by the studio's
    // builds directory.
    if (parsed->sequence == *expected.installed_sequence &&
        parsed->version != expected.installed_version)
      return Failure(refusal("its sequence number " + std::to_string(parsed->sequence) +
                             " is the installed build's, which is another version"));
  }
  // The id of the matching key goes along, so the caller can tell which pinned key vouched for the
  // build.
  return AcceptedStatement{std::move(*parsed), parsed_signature->key};
}

// The caller measures size and hash itself; `what` names the data in the message. Size goes first
// because a different length explains the failure better than a differing hash.
std::expected<void, std::string> check_signed_digest(const SignedDigest& signed_digest,
                                                     std::uint64_t size,
                                                     const platform::Sha256Digest& sha256,
                                                     std::string_view what) {
  if (size != signed_digest.size)
    return Failure(refusal(std::string(what) + " has " + std::to_string(size) +
                           " bytes, not the signed " + std::to_string(signed_digest.size)));
  if (sha256 != signed_digest.sha256)
    return Failure(refusal(std::string(what) + " differs from its signed SHA-256"));
  return {};
}

// The query and fragment are dropped, not carried over: "a.zip?x=1" becomes "a.zip" plus the
// suffix.
std::string statement_url(std::string_view archive_url) {
  return std::string(archive_without_query(archive_url)) + std::string(kStatementSuffix);
}

std::string signature_url(std::string_view archive_url) {
  return std::string(archive_without_query(archive_url)) + std::string(kSignatureSuffix);
}

}  // namespace cairnlight::chunks
