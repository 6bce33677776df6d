/*
 * Checks inflate64, which unpacks a raw Deflate64 stream into the caller's buffer and returns the
 * byte count or an error text. Fixture streams listed in a manifest are decoded whole and checked
 * by size and CRC-32, then tried cut short and with bits flipped. BitWriter builds further streams
 * bit by bit, with append_copy or a literal list giving the expected bytes. DynamicHeader and
 * write_dynamic do the same for blocks that carry their own Huffman tables, and bad_cases pairs
 * each broken stream with its error text.
 */
#include "platform/zip/deflate64.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using cairnlight::zip::inflate64;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPrefix = "invalid Deflate64 data: ";

// ---- 7-Zip fixtures (built by make-fixtures) ----

struct Fixture {
  std::string name;
  std::size_t size;
  std::uint32_t crc;
  Bytes stream;
};

// An unreadable file gives an empty result and no error; the decoding test asserts that no stream
// is empty.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::vector<Fixture> load_fixtures() {
  std::vector<Fixture> all;
  std::ifstream manifest(std::string(DEFLATE64_FIXTURES) + "/manifest.txt");
  std::string name, crc;
  std::size_t size;
  // An entry is a name, the unpacked size and a CRC in hex, which goes through a string because >>
  // would read it as decimal. A missing manifest gives an empty list.
  while (manifest >> name >> size >> crc) {
    all.push_back({name, size, static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16)),
                   read_file(std::string(DEFLATE64_FIXTURES) + "/" + name + ".deflate64")});
  }
  return all;
}

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = load_fixtures();
  return all;
}

std::uint32_t crc_of(const Bytes& data, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(n)));
}

TEST(Inflate64Fixtures, SevenZipStreamsDecodeExactly) {
  // Without this, a missing manifest would leave the loop with nothing to do and the test would
  // pass.
  ASSERT_GE(fixtures().size(), 5u);
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.stream.empty());
    Bytes out(f.size);
    auto r = inflate64(f.stream, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, f.size);
    EXPECT_EQ(crc_of(out, out.size()), f.crc);

    // A roomier buffer than the stream needs is not an error; the count tells the real size.
    Bytes roomy(f.size + 100, 0xEE);
    r = inflate64(f.stream, roomy);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, f.size);
    EXPECT_EQ(crc_of(roomy, f.size), f.crc);
  }
}

TEST(Inflate64Fixtures, TruncatedOrOversizedStreamsFail) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::size_t n = f.stream.size();
    // The list needs streams of at least eight bytes, or n - 8 would wrap. Even the cut at n - 1
    // must fail, since the last byte holds bits the final block needs.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, n / 3, n / 2, n - 8, n - 1}) {
      SCOPED_TRACE(cut);
      Bytes out(f.size);
      auto r = inflate64(std::span(f.stream).first(cut), out);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(kPrefix)) << r.error();
    }
    Bytes small(f.size - 1);
    auto r = inflate64(f.stream, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kPrefix) + "output exceeds declared size");
  }
}

// Hostile bytes must only ever give an answer or an error; the sanitizer build checks memory.
TEST(Inflate64Fixtures, CorruptedStreamsNeverMisbehave) {
  std::mt19937 rng(1234);
  for (const auto& f : fixtures()) {
    Bytes out(f.size);
    for (int round = 0; round < 60; ++round) {
      // Flips start from the intact stream each round. A flip may only change a literal, and two
      // flips may cancel out, so a decode that succeeds is allowed and its bytes are not compared.
      Bytes bad = f.stream;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i)
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      auto r = inflate64(bad, out);
      if (r)
        EXPECT_LE(*r, out.size());
      else
        EXPECT_TRUE(r.error().starts_with(kPrefix)) << r.error();
    }
  }
}

// ---- Hand-built streams: what 7-Zip never writes (length code 285, stored blocks) and faults ----

class BitWriter {
 public:
  // Plain fields go out least significant bit first: value 6 in three bits is 0, 1, 1.
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit(value >> i & 1);
  }
  // Huffman codes go out most significant bit first.
  void code(std::uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) bit(code >> i & 1);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  void byte(std::uint8_t b) {
    align();
    out_.push_back(b);
  }
  // Returns a copy, so a test may call this twice on one writer and damage one of the results.
  Bytes done() {
    align();
    return out_;
  }

  // Fixed Huffman codes.
  void fixed_symbol(unsigned sym) {
    // The ranges follow Deflate's fixed table: 'a' is 97, so 0x30 + 97 = 0x91 in eight bits, and
    // end-of-block (256) is seven zero bits. 286 can be written too, as 0xC6, though it is not a
    // valid length.
    if (sym < 144)
      code(0x30 + sym, 8);
    else if (sym < 256)
      code(0x190 + sym - 144, 9);
    else if (sym < 280)
      code(sym - 256, 7);
    else
      code(0xC0 + sym - 280, 8);
  }
  // Extra bits follow directly after their own symbol, length first. The caller must pass the
  // extra-bit counts that belong to the symbols. Fixed distance codes are five bits long and equal
  // to their symbol.
  void fixed_match(unsigned length_sym, std::uint32_t length_extra, unsigned extra_bits,
                   unsigned dist_sym, std::uint32_t dist_extra, unsigned dist_bits) {
    fixed_symbol(length_sym);
    bits(length_extra, extra_bits);
    code(dist_sym, 5);
    bits(dist_extra, dist_bits);
  }
  void stored(std::span<const std::uint8_t> data, bool final) {
    bits(final, 1);
    bits(0, 2);
    align();
    // At most 65535 bytes fit, as the length is cut to 16 bits. Length and complement go out low
    // byte first: five bytes give 05 00 FA FF.
    const auto len = static_cast<std::uint16_t>(data.size());
    for (std::uint16_t v : {len, static_cast<std::uint16_t>(~len)}) {
      out_.push_back(static_cast<std::uint8_t>(v));
      out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    out_.insert(out_.end(), data.begin(), data.end());
  }

 private:
  void bit(unsigned b) {
    if (used_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(b << used_);
    used_ = (used_ + 1) & 7;
  }
  Bytes out_;
  // Bits taken in the last byte of out_, 0 to 7; 0 means the next bit starts a new byte, which
  // lets stored() append whole bytes after align().
  unsigned used_ = 0;
};

// The plain byte-by-byte model the decoder is held to. The size grows with each push, so a copy
// longer than its distance repeats itself: ab with distance 2 and length 5 becomes abababa. dist
// must be from 1 to out.size().
void append_copy(Bytes& out, std::size_t dist, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - dist]);
}

TEST(Inflate64HandBuilt, EmptyFixedBlock) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_symbol(256);
  Bytes out;
  auto r = inflate64(w.done(), out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
}

// Stored blocks filling the whole 64 KiB window, then every Deflate64-only code: distances
// 32769..65536 (codes 30 and 31) and length code 285 at both ends of its range.
TEST(Inflate64HandBuilt, SixtyFourKiBWindowAndLongLengths) {
  std::mt19937 rng(99);
  Bytes expect(70000);
  for (auto& b : expect) b = static_cast<std::uint8_t>(rng());

  BitWriter w;
  // A stored block holds at most 65535 bytes, so the data goes out as 65535, 0 and 4465, the empty
  // block being legal too.
  w.stored(std::span(expect).first(65535), false);
  w.stored({}, false);
  w.stored(std::span(expect).subspan(65535), false);
  w.bits(1, 1);
  w.bits(1, 2);
  // Code 285 starts at length 3 with 16 extra bits, so 297 gives 300. Code 31 starts at distance
  // 49153, and 16383, the largest 14-bit value, gives 65536.
  w.fixed_match(285, 297, 16, 31, 65536 - 49153, 14);  // length 300, distance 65536
  append_copy(expect, 65536, 300);
  w.fixed_match(264, 0, 0, 30, 0, 14);  // length 10, distance 32769
  append_copy(expect, 32769, 10);
  w.fixed_match(285, 0, 16, 30, 16383, 14);  // length 3, distance 49152
  append_copy(expect, 49152, 3);
  w.fixed_match(284, 30, 5, 29, 8191, 13);  // length 257, distance 32768
  append_copy(expect, 32768, 257);
  w.fixed_symbol('z');
  expect.push_back('z');
  w.fixed_match(285, 65535, 16, 0, 0, 0);  // length 65538, distance 1
  append_copy(expect, 1, 65538);
  w.fixed_match(285, 40000, 16, 3, 0, 0);  // length 40003, distance 4 (short period)
  append_copy(expect, 4, 40003);
  w.fixed_match(285, 5000, 16, 20, 1000, 9);  // length 5003, distance 2025
  append_copy(expect, 2025, 5003);
  w.fixed_symbol(256);
  const Bytes stream = w.done();

  Bytes out(expect.size());
  auto r = inflate64(stream, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, expect.size());
  EXPECT_TRUE(out == expect);

  // The same stream one byte short of room, and a byte short of input.
  Bytes tight(expect.size() - 1);
  EXPECT_FALSE(inflate64(stream, tight));
  // End-of-block is seven zero bits, so a decoder that filled missing input with zeros would
  // wrongly accept this cut.
  EXPECT_FALSE(inflate64(std::span(stream).first(stream.size() - 1), out));
}

// Every short period through the word-at-a-time copy, with and without room to overshoot.
TEST(Inflate64HandBuilt, ShortPeriodCopies) {
  // Base and extra-bit count of distance codes 0 to 8. Distances stop at 16, so the entry for 17
  // is never chosen.
  static constexpr unsigned kBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17};
  static constexpr unsigned kExtraBits[] = {0, 0, 0, 0, 1, 1, 2, 2, 3};
  for (unsigned dist = 1; dist <= 16; ++dist) {
    for (std::uint32_t extra : {0u, 1u, 7u, 100u}) {
      SCOPED_TRACE(dist * 1000 + extra);
      BitWriter w;
      Bytes expect;
      w.bits(1, 1);
      w.bits(1, 2);
      for (unsigned i = 0; i < dist; ++i) {
        w.fixed_symbol('a' + i);
        expect.push_back(static_cast<std::uint8_t>('a' + i));
      }
      // Finds the last code whose base is not above dist: 11 gives code 6, base 9, with 2 in its
      // two extra bits.
      unsigned code = 0;
      while (code + 1 < std::size(kBase) && kBase[code + 1] <= dist) ++code;
      w.fixed_match(285, extra, 16, code, dist - kBase[code], kExtraBits[code]);
      append_copy(expect, dist, 3 + extra);
      w.fixed_symbol(256);
      const Bytes stream = w.done();
      for (std::size_t room : {expect.size(), expect.size() + 64}) {
        Bytes out(room);
        auto r = inflate64(stream, out);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, expect.size());
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
      }
    }
  }
}

// Dynamic header with the precode {0,1,2,18} all two bits long, so the code-length
// sequence can be written as plain symbols.
struct DynamicHeader {
  // The counts are written less 257 and 1, so smaller values would wrap. In a valid header,
  // lengths fills exactly nlit + ndist entries, literal/length codes first.
  unsigned nlit = 257, ndist = 1;
  std::vector<std::pair<unsigned, unsigned>> lengths;  // precode symbol, extra value
  std::array<std::uint8_t, 19> precode{};              // lengths in symbol order
};

void write_dynamic(BitWriter& w, const DynamicHeader& h, bool final = true) {
  // All 19 precode lengths are sent, in Deflate's fixed order and not by symbol number.
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                             11, 4,  12, 3, 13, 2, 14, 1, 15};
  w.bits(final, 1);
  w.bits(2, 2);
  w.bits(h.nlit - 257, 5);
  w.bits(h.ndist - 1, 5);
  w.bits(19 - 4, 4);
  for (auto sym : order) w.bits(h.precode[sym], 3);
  // Canonical codes of the precode.
  std::array<unsigned, 19> codes{};
  // Codes are handed out by length, then by symbol, doubling at each longer length. With 0, 1, 2
  // and 18 at two bits they are 00, 01, 10 and 11.
  unsigned code = 0;
  for (unsigned len = 1; len <= 7; ++len, code <<= 1)
    for (unsigned s = 0; s < 19; ++s)
      if (h.precode[s] == len) codes[s] = code++;
  for (auto [sym, extra] : h.lengths) {
    w.code(codes[sym], h.precode[sym]);
    // Repeat symbols carry a count: 16 repeats the previous length 3 + extra times, 17 writes 3 +
    // extra zeros and 18 writes 11 + extra. For plain lengths extra is not written.
    if (sym == 16) w.bits(extra, 2);
    if (sym == 17) w.bits(extra, 3);
    if (sym == 18) w.bits(extra, 7);
  }
}

DynamicHeader two_bit_precode() {
  DynamicHeader h;
  h.precode[0] = h.precode[1] = h.precode[2] = h.precode[18] = 2;
  return h;
}

// Literal/length code: 'A' one bit ("0"), end-of-block "10", length 3 "11"; the distance
// code is empty.
DynamicHeader a_code() {
  DynamicHeader h = two_bit_precode();
  h.nlit = 258;
  // 65 zeros, length 1 for 'A' (65), 138 and 52 zeros up to 255, length 2 for 256 and 257, and 0
  // for the single distance code: 259 entries, which is 258 + 1.
  h.lengths = {{18, 54}, {1, 0}, {18, 127}, {18, 41}, {2, 0}, {2, 0}, {0, 0}};
  return h;
}

TEST(Inflate64HandBuilt, DynamicBlockWithEmptyDistanceCode) {
  BitWriter w;
  write_dynamic(w, a_code());
  w.code(0, 1);
  w.code(0, 1);
  w.code(2, 2);
  Bytes out(2);
  auto r = inflate64(w.done(), out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(out, (Bytes{'A', 'A'}));
}

// Each block brings its own codes: a fixed block after a dynamic one must not reuse its tables.
TEST(Inflate64HandBuilt, BlockKindsInSequence) {
  BitWriter w;
  const Bytes s = {'s'};
  w.stored(s, false);
  for (int round = 0; round < 2; ++round) {
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixed_symbol('x');
    w.fixed_symbol(256);
    write_dynamic(w, a_code(), false);
    w.code(0, 1);
    w.code(2, 2);
  }
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_symbol('y');
  w.fixed_match(258, 0, 0, 1, 0, 0);  // length 4, distance 2
  w.fixed_symbol(256);
  const Bytes expect = {'s', 'x', 'A', 'x', 'A', 'y', 'A', 'y', 'A', 'y'};
  Bytes out(expect.size());
  auto r = inflate64(w.done(), out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, expect.size());
  EXPECT_EQ(out, expect);
}

struct BadCase {
  const char* name;
  Bytes stream;
  std::size_t out_size;
  std::string detail;
};

Bytes fixed_stream(const std::function<void(BitWriter&)>& body, bool close = true) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  body(w);
  if (close) w.fixed_symbol(256);
  return w.done();
}

Bytes dynamic_stream(DynamicHeader h, const std::function<void(BitWriter&)>& body = {}) {
  BitWriter w;
  write_dynamic(w, h);
  if (body) body(w);
  return w.done();
}

std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  cases.push_back({"empty input", {}, 10, "truncated stream"});
  // Read from the low end, 0x07 is a final bit of 1 followed by type bits 11.
  cases.push_back({"block type 3", {0x07, 0x00}, 10, "invalid block type"});
  {
    BitWriter w;
    w.stored(Bytes(5, 'x'), true);
    Bytes s = w.done();
    // Byte 0 holds the header bits, 1 and 2 the length, 3 and 4 its complement.
    s[3] ^= 1;  // NLEN no longer the complement of LEN
    cases.push_back({"stored length check", s, 10, "stored block length check failed"});
    s = w.done();
    cases.push_back(
        {"stored block past end of input", Bytes(s.begin(), s.end() - 1), 10, "truncated stream"});
    cases.push_back({"stored block larger than output", s, 4, "output exceeds declared size"});
  }
  {
    BitWriter w;
    w.stored(Bytes(5, 'x'), false);
    cases.push_back({"no final block", w.done(), 10, "truncated stream"});
  }
  // Header and literal use 3 + 8 = 11 bits, so five zero bits of padding remain, too few to pass
  // for the seven-bit end code.
  cases.push_back({"fixed block without end",
                   fixed_stream([](BitWriter& w) { w.fixed_symbol('a'); }, false), 10,
                   "truncated stream"});
  cases.push_back({"literal past output", fixed_stream([](BitWriter& w) {
                     w.fixed_symbol('a');
                     w.fixed_symbol('b');
                   }),
                   1, "output exceeds declared size"});
  cases.push_back({"match past output", fixed_stream([](BitWriter& w) {
                     w.fixed_symbol('a');
                     w.fixed_match(285, 10, 16, 0, 0, 0);
                   }),
                   12, "output exceeds declared size"});
  cases.push_back({"distance before start", fixed_stream([](BitWriter& w) {
                     w.fixed_symbol('a');
                     w.fixed_match(257, 0, 0, 1, 0, 0);
                   }),
                   10, "distance too far back"});
  cases.push_back({"distance on empty output",
                   fixed_stream([](BitWriter& w) { w.fixed_match(257, 0, 0, 0, 0, 0); }), 10,
                   "distance too far back"});
  cases.push_back({"64 KiB distance with 64 KiB - 1 written", fixed_stream([](BitWriter& w) {
                     w.fixed_symbol('a');
                     w.fixed_match(285, 65535 - 4, 16, 0, 0, 0);  // 65535 bytes in all
                     w.fixed_match(257, 0, 0, 31, 16383, 14);
                   }),
                   70000, "distance too far back"});
  cases.push_back({"length symbol 286", fixed_stream([](BitWriter& w) { w.fixed_symbol(286); }), 10,
                   "invalid literal/length code"});
  {
    DynamicHeader h;
    h.precode.fill(1);
    cases.push_back({"over-subscribed precode", dynamic_stream(h), 10, "invalid code lengths"});
  }
  {
    DynamicHeader h;
    h.precode[0] = h.precode[16] = 1;
    h.lengths = {{16, 0}};
    cases.push_back({"repeat with nothing before", dynamic_stream(h), 10, "invalid code lengths"});
  }
  {
    DynamicHeader h = two_bit_precode();
    // 138 + 138 = 276 zeros, but only 257 + 1 = 258 lengths are due.
    h.lengths = {{18, 127}, {18, 127}};
    cases.push_back({"repeat past the last length", dynamic_stream(h), 10, "invalid code lengths"});
  }
  {
    DynamicHeader h = two_bit_precode();
    // 138 + 120 = 258 zeros fill the header exactly, so the one thing wrong is that symbol 256 has
    // no code.
    h.lengths = {{18, 127}, {18, 109}};
    cases.push_back({"no end-of-block code", dynamic_stream(h), 10, "missing end-of-block code"});
  }
  {
    DynamicHeader h = two_bit_precode();
    // Three one-bit codes are one too many. The zeros, 138 + 115, reach up to symbol 255, so that
    // 256 still gets a code and the count comes out right.
    h.lengths = {{1, 0}, {1, 0}, {1, 0}, {18, 127}, {18, 104}, {2, 0}, {0, 0}};
    cases.push_back(
        {"over-subscribed literal/length code", dynamic_stream(h), 10, "invalid code lengths"});
  }
  // Zero bits past the end decode as 'A' here: the cut must be reported as such, not as output
  // running over after thousands of invented literals.
  cases.push_back({"cut where zero bits read as literals",
                   dynamic_stream(a_code(),
                                  [](BitWriter& w) {
                                    w.code(0, 1);
                                    w.code(0, 1);
                                  }),
                   100000, "truncated stream"});
  cases.push_back({"length with empty distance code",
                   dynamic_stream(a_code(),
                                  [](BitWriter& w) {
                                    w.code(0, 1);
                                    w.code(3, 2);
                                    // Spare bits, so that the refusal comes from the empty
                                    // distance code and not from the end of input.
                                    w.bits(0, 8);
                                  }),
                   10, "invalid distance code"});
  return cases;
}

TEST(Inflate64HandBuilt, BadStreamsAreRefusedWithTheirReason) {
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    Bytes out(c.out_size);
    auto r = inflate64(c.stream, out);
    ASSERT_FALSE(r) << "decoded " << *r << " bytes";
    EXPECT_EQ(r.error(), std::string(kPrefix) + c.detail);
  }
}

}  // namespace
