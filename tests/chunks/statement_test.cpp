/*
 * Covers the signed statement that ties a build's version, platform and sequence number to the
 * digests of its archive and index. Keys and their text forms come first, then the statement's
 * exact byte form, then `accept_statement`, which takes the pinned keys, the statement's bytes,
 * the signature's text and what the launcher expects. The signature is made over the encoded
 * bytes, so the tests sign the output of `encode_statement` and pass that same string on; a
 * re-encoding between the two breaks the match.
 */
#include "chunks/statement.hpp"

#include <gtest/gtest.h>

#include "chunks/signing.hpp"

namespace cairnlight::chunks {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Wraps the seed in the secret key's text form (prefix, base64, line break), so that the key comes
// in through the same loader as one read from text.
SigningKey key_from_seed_hex(std::string_view hex) {
  auto key = SigningKey::from_text(std::string(kSecretKeyPrefix) + base64(from_hex(hex)) + "\n");
  EXPECT_TRUE(key) << key.error();
  return std::move(*key);
}

// The defaults match what the acceptance tests expect of a build: version 1.2 for linux, with
// sequence 5. The sizes and digests are arbitrary, since `accept_statement` is given neither the
// archive nor the index.
BuildStatement sample_statement(std::string version = "1.2", std::uint64_t sequence = 5) {
  BuildStatement s;
  s.version = std::move(version);
  s.platform = "linux";
  s.sequence = sequence;
  s.archive = {123456789, platform::sha256(std::vector<std::uint8_t>{1, 2, 3})};
  s.index = SignedDigest{4321, platform::sha256(std::vector<std::uint8_t>{4})};
  return s;
}

// RFC 8032, 7.1, test 1: the key and signature every Ed25519 library agrees on, so a key that
// keygen writes loads elsewhere and a signature made elsewhere checks here.
TEST(Signing, AgreesWithTheStandardsTestVector) {
  SigningKey key =
      key_from_seed_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto expected_public =
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), expected_public.begin(),
                         expected_public.end()));
  // The vector signs an empty message. Ed25519 is deterministic, with no random nonce, so the
  // signature can be compared byte for byte.
  const Signature signature = key.sign({});
  const auto expected_signature = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), expected_signature.begin(),
                         expected_signature.end()));
  EXPECT_TRUE(signature_valid(key.public_key(), {}, signature));
}

TEST(Signing, KeyTextsRoundTripAndOnlyTheirCanonicalFormLoads) {
  auto key = SigningKey::generate();
  ASSERT_TRUE(key) << key.error();
  const std::string public_text = public_key_text(key->public_key());
  // Base64 writes 32 bytes as 11 groups of 4 characters, the last padded with one `=`: 44 in all.
  EXPECT_EQ(public_text.size(), kPublicKeyPrefix.size() + 44);
  // White space separates keys in `parse_public_keys`, so a key's own text must hold none.
  EXPECT_EQ(public_text.find_first_of(" \t\n"), std::string::npos);
  EXPECT_EQ(parse_public_key(public_text), key->public_key());
  auto again = SigningKey::from_text(key->secret_text());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->public_key(), key->public_key());

  // The last base64 digit of 32 bytes carries 4 unused bits: a key written with them set (or
  // with white space, or in the other key file's form) is not the key.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string unused_bits = public_text;
  // The very last character is the `=` padding, so the last digit sits one before it. The 43
  // digits hold 258 bits for a key of 256, which leaves that digit's lowest bit spare; flipping it
  // with XOR 1, as from `A` to `B`, gives text that a lenient decoder would read as the same key.
  char& last = unused_bits[unused_bits.size() - 2];
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  for (const std::string& bad :
       {unused_bits, public_text.substr(0, public_text.size() - 1), " " + public_text,
        public_text + "\n", std::string("ed25519:") + std::string(44, '*'),
        key->secret_text().substr(0, key->secret_text().size() - 1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_public_key(bad));
  }
  EXPECT_FALSE(SigningKey::from_text(public_text));

  auto other = SigningKey::generate();
  ASSERT_TRUE(other);
  // A run of spaces and tabs counts as one separator, white space at the ends is ignored, and the
  // keys keep their order.
  auto keys =
      parse_public_keys("  " + public_text + " \t" + public_key_text(other->public_key()) + "\n");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<PublicKey>{key->public_key(), other->public_key()}));
  // Blank text is a valid list of no keys, while one bad entry fails the whole list instead of
  // being skipped.
  EXPECT_EQ(parse_public_keys(" "), std::vector<PublicKey>{});
  EXPECT_FALSE(parse_public_keys(public_text + " ed25519:nope"));
}

TEST(Statement, EncodesExactBytesAndParsesOnlyThatForm) {
  BuildStatement s = sample_statement();
  const std::string bytes = encode_statement(s);
  // The text is spelled out in full because signatures cover these bytes: a changed space or field
  // order would invalidate those already made.
  EXPECT_EQ(bytes,
            "cairnlight-build-statement 1\nversion 1.2\nplatform linux\nsequence 5\n"
            "archive 123456789 " +
                platform::to_hex(s.archive.sha256) + "\nindex 4321 " +
                platform::to_hex(s.index->sha256) + "\n");
  EXPECT_EQ(parse_statement(bytes), s);
  BuildStatement without_index = s;
  // The index is optional, and a statement without one must still parse back equal. The version
  // may hold spaces and UTF-8 letters; what the list below refuses is an empty one and one with a
  // tab.
  without_index.index.reset();
  without_index.version = "1.2 beta \xc3\xa9";
  EXPECT_EQ(parse_statement(encode_statement(without_index)), without_index);

  // Changes the first match alone, so the line-ending case alters just the first line. A `from`
  // that does not occur makes `std::string::replace` throw, so a misspelt case cannot pass by
  // testing the unchanged text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = bytes;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string hex = platform::to_hex(s.archive.sha256);
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The two large numbers are 2^64 and 2^63. The second fits an unsigned 64-bit integer, so an
  // overflow check on parsing would not stop it; it needs a limit of its own.
  const std::string bad[] = {
      bytes.substr(0, bytes.size() - 1),                        // no final line break
      replaced("\n", "\r\n"),                                   // another line ending
      replaced("statement 1", "statement 2"),                   // another format
      replaced("sequence 5", "sequence 05"),                    // leading zero
      replaced("sequence 5", "sequence 0"),                     // no publish is number 0
      replaced("sequence 5", "sequence 18446744073709551616"),  // beyond 64 bits
      replaced("sequence 5", "sequence 9223372036854775808"),   // beyond a signed 64-bit column
      replaced("sequence 5", "sequence +5"),
      replaced(hex, upper_hex),                  // hex not lower-case
      replaced("version 1.2", "version "),       // empty version
      replaced("version 1.2", "version 1.2\t"),  // control character
      replaced("platform linux\n", ""),          // a line missing
      replaced("platform linux\n", "platform linux\nplatform linux\n"),
      bytes + "extra 1\n",
      replaced("index", "index2"),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_statement(text));
  }
}

TEST(Statement, Urls) {
  // The suffix goes on the path once query and fragment are gone; added to the whole URL it would
  // end up in the fragment.
  EXPECT_EQ(statement_url("https://cdn.example/b/1.2/linux.zip?sig=x#y"),
            "https://cdn.example/b/1.2/linux.zip.statement");
  EXPECT_EQ(signature_url("https://cdn.example/b/1.2/linux.zip?sig=x#y"),
            "https://cdn.example/b/1.2/linux.zip.sig");
  EXPECT_EQ(statement_url("http://127.0.0.1:8080/client/download?platform=linux"),
            "http://127.0.0.1:8080/client/download.statement");
  EXPECT_EQ(signature_url("http://127.0.0.1:8080/client/download?platform=linux"),
            "http://127.0.0.1:8080/client/download.sig");
}

// Every tampered input a host, a mirror or a path can hand out, each refused with a message
// that says what failed; only the studio's own statement for the named version passes.
TEST(Statement, TamperedInputsAreRefused) {
  const SigningKey studio =
      key_from_seed_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto stranger = SigningKey::generate();
  ASSERT_TRUE(stranger);
  const std::vector<PublicKey> pinned{studio.public_key()};

  const std::string good = encode_statement(sample_statement());
  const std::string good_signature = sign_statement(studio, good);
  std::string flipped_version = good;
  // Turns version 1.2 into 7.2, which still has the right form. The expected refusal is the
  // signature's, not the one for a wrong version, because the signature is checked first.
  flipped_version[flipped_version.find("1.2")] = '7';
  const std::string reserialised = [&] {
    std::string out;
    for (char c : good) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }();
  // The stranger's signature under the studio's key id: the id only picks the key.
  std::string forged_id = sign_statement(*stranger, good);
  // The signature's text holds the key id as 16 hex digits from offset 8; overwriting them leaves
  // the stranger's signature itself as it was.
  forged_id.replace(8, 16, key_id_hex(key_id(studio.public_key())));
  // A statement padded past the cap, signed all the same.
  const std::string oversized = good + std::string(kMaxStatementSize, 'x');
  const std::string unparsable = "version 1.2\nnot a statement at all\n";
  BuildStatement other_platform = sample_statement();
  other_platform.platform = "macos";

  struct Case {
    const char* what;
    std::string statement;
    std::string signature;
    // Unset when nothing is installed, in which case there is no sequence to compare with.
    std::optional<std::uint64_t> installed_sequence;
    std::string installed_version;
    std::string error;  // empty: accepted
  };
  // The launcher expects version 1.2 for linux in all of these. Against a statement of sequence 5,
  // an installed 4 is an upgrade, an installed 5 passes if its version is 1.2 as well, and an
  // installed 5 of version 1.1 or an installed 6 is refused. The signature padded over its cap is
  // malformed too, so its message shows that length is checked before form.
  const Case cases[] = {
      {"the studio's statement", good, good_signature, std::nullopt, "", ""},
      {"a newer build over an older one", good, good_signature, 4, "1.1", ""},
      {"the same build again (repair)", good, good_signature, 5, "1.2", ""},
      {"missing signature", good, "", std::nullopt, "",
       "build refused: its signature file is damaged"},
      {"signature by an unpinned key", good, sign_statement(*stranger, good), std::nullopt, "",
       "build refused: it is signed by key " + key_id_hex(key_id(stranger->public_key())) +
           ", which this launcher does not trust"},
      {"unpinned key under a pinned key's id", good, forged_id, std::nullopt, "",
       "build refused: its signature does not match its statement"},
      {"signature over a re-serialised form", good, sign_statement(studio, reserialised),
       std::nullopt, "", "build refused: its signature does not match its statement"},
      {"statement changed after signing", flipped_version, good_signature, std::nullopt, "",
       "build refused: its signature does not match its statement"},
      {"statement naming another version", encode_statement(sample_statement("1.1", 9)),
       sign_statement(studio, encode_statement(sample_statement("1.1", 9))), std::nullopt, "",
       "build refused: its statement names version 1.1, not 1.2"},
      {"statement for another platform", encode_statement(other_platform),
       sign_statement(studio, encode_statement(other_platform)), std::nullopt, "",
       "build refused: its statement is for macos, not linux"},
      {"lower sequence (replayed old statement)", good, good_signature, 6, "1.3",
       "build refused: its sequence number 5 is lower than the installed build's (6)"},
      {"same sequence for another version", good, good_signature, 5, "1.1",
       "build refused: its sequence number 5 is the installed build's"},
      {"statement over the cap", oversized, sign_statement(studio, oversized), std::nullopt, "",
       "build refused: its statement is larger than 4096 bytes"},
      {"signature over the cap", good, good_signature + std::string(kMaxSignatureSize, ' '),
       std::nullopt, "", "build refused: its signature is larger than 1024 bytes"},
      {"signature file with more after it", good, good_signature + "\n", std::nullopt, "",
       "build refused: its signature file is damaged"},
      // Parsing first would report the damage; the signature is checked before a byte is read.
      {"unparsable statement, bad signature", unparsable, good_signature, std::nullopt, "",
       "build refused: its signature does not match its statement"},
      {"unparsable statement, signed", unparsable, sign_statement(studio, unparsable), std::nullopt,
       "", "build refused: its signed statement is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StatementExpectation expected{"1.2", "linux", c.installed_sequence, c.installed_version};
    auto accepted = accept_statement(pinned, c.statement, c.signature, expected);
    if (c.error.empty()) {
      ASSERT_TRUE(accepted) << accepted.error();
      // Acceptance hands back the parsed statement and the id of the pinned key that signed it.
      EXPECT_EQ(accepted->statement, sample_statement());
      EXPECT_EQ(accepted->key, key_id(studio.public_key()));
    } else {
      ASSERT_FALSE(accepted);
      // Compared as a prefix, so a message may go on with details after the expected text.
      EXPECT_TRUE(accepted.error().starts_with(c.error)) << accepted.error();
    }
  }
  // With no pinned keys even the studio's valid signature is refused: an empty list does not turn
  // the check off.
  EXPECT_FALSE(accept_statement({}, good, good_signature, {"1.2", "linux", std::nullopt, ""}));
}

// A studio rotates by pinning the new key beside the old in a launcher release, then signing
// with the new one: the launcher accepts both while both are pinned, and only the new one once
// the old is dropped.
TEST(Statement, KeyRotation) {
  auto old_key = SigningKey::generate();
  auto new_key = SigningKey::generate();
  ASSERT_TRUE(old_key && new_key);
  const std::string statement = encode_statement(sample_statement());
  // Both signatures cover the same bytes, so the pinned list alone decides the outcomes below.
  const std::string by_old = sign_statement(*old_key, statement);
  const std::string by_new = sign_statement(*new_key, statement);
  const StatementExpectation expected{"1.2", "linux", std::nullopt, ""};

  const std::vector<PublicKey> both{old_key->public_key(), new_key->public_key()};
  for (const std::string* signature : {&by_old, &by_new}) {
    auto accepted = accept_statement(both, statement, *signature, expected);
    ASSERT_TRUE(accepted) << accepted.error();
  }
  EXPECT_EQ(accept_statement(both, statement, by_new, expected)->key,
            key_id(new_key->public_key()));
  const std::vector<PublicKey> only_new{new_key->public_key()};
  EXPECT_TRUE(accept_statement(only_new, statement, by_new, expected));
  // Dropping the key from the list is all it takes: the old signature then gets the refusal for an
  // unknown key.
  auto refused = accept_statement(only_new, statement, by_old, expected);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not trust"), std::string::npos) << refused.error();
}

TEST(Statement, DigestChecks) {
  const SignedDigest signed_digest{3, platform::sha256(std::vector<std::uint8_t>{1, 2, 3})};
  EXPECT_TRUE(check_signed_digest(signed_digest, 3, signed_digest.sha256, "the archive"));
  // Here the digest is right and the length wrong, and below it the reverse, so each check is seen
  // to work alone. The last argument names the file in the message.
  EXPECT_EQ(check_signed_digest(signed_digest, 4, signed_digest.sha256, "the archive").error(),
            "build refused: the archive has 4 bytes, not the signed 3");
  EXPECT_EQ(check_signed_digest(signed_digest, 3, platform::sha256(std::vector<std::uint8_t>{1}),
                                "the archive")
                .error(),
            "build refused: the archive differs from its signed SHA-256");
}

}  // namespace
}  // namespace cairnlight::chunks
