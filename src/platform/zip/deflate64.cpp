#include "platform/zip/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace cairnlight::zip {
namespace {

// A decode-table entry packs everything the hot loop needs into one word:
//   bits 0-4   bits the code consumes (for a subtable link: the primary table's bits)
//   bits 5-7   kind
//   bits 8-12  extra bits after the code (for a subtable link: the subtable's index bits)
//   bits 16-31 literal byte, length/distance base, precode symbol, or subtable offset
enum Kind : std::uint32_t {
  kLiteral = 0,  // in the distance and precode tables: a distance base or a code-length symbol
  kLength = 1,
  kEndOfBlock = 2,
  kSubtable = 3,
  kInvalid = 4,
};

constexpr std::uint32_t entry(std::uint32_t value, Kind kind, std::uint32_t extra,
                              std::uint32_t bits = 0) {
  return value << 16 | extra << 8 | std::uint32_t{kind} << 5 | bits;
}
constexpr std::uint32_t entry_bits(std::uint32_t e) {
  return e & 31;
}
constexpr Kind entry_kind(std::uint32_t e) {
  return static_cast<Kind>(e >> 5 & 7);
}
constexpr std::uint32_t entry_extra(std::uint32_t e) {
  return e >> 8 & 31;
}
constexpr std::uint32_t entry_value(std::uint32_t e) {
  return e >> 16;
}

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitlenSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kPrecodeSymbols = 19;
constexpr unsigned kLitlenRootBits = 11;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kPrecodeRootBits = 7;  // precode lengths are at most 7: never a subtable

// Every code longer than the root gets at most one subtable of at most 2^(15 - root) entries.
constexpr std::size_t table_capacity(unsigned symbols, unsigned root) {
  return (std::size_t{1} << root) + symbols * (std::size_t{1} << (kMaxCodeBits - root));
}

// Deflate64 differs from Deflate in the last length code (16 extra bits, base 3) and in the
// two extra distance codes reaching 64 KiB back.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, kPrecodeSymbols> kPrecodeOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::uint32_t litlen_entry(unsigned sym) {
  if (sym < 256) return entry(sym, kLiteral, 0);
  if (sym == 256) return entry(0, kEndOfBlock, 0);
  if (sym < 286) return entry(kLengthBase[sym - 257], kLength, kLengthExtra[sym - 257]);
  return entry(0, kInvalid, 0);  // 286 and 287 take part in the code but never occur
}
std::uint32_t dist_entry(unsigned sym) {
  return entry(kDistBase[sym], kLiteral, kDistExtra[sym]);
}
std::uint32_t precode_entry(unsigned sym) {
  return entry(sym, kLiteral, 0);
}

// The next canonical codeword of `len` bits, with codewords kept bit-reversed as the stream
// stores them.
unsigned next_reversed(unsigned rev, unsigned len) {
  unsigned bit = 1u << (len - 1);
  while (rev & bit) bit >>= 1;
  return (rev & (bit - 1)) | bit;
}

// Builds a canonical Huffman decode table from code lengths. Over-subscribed codes are refused;
// incomplete ones are accepted and their unused codewords decode to kInvalid.
template <typename EntryFor>
bool build_table(const std::uint8_t* lens, unsigned n, unsigned root, std::uint32_t* table,
                 EntryFor entry_for) {
  std::array<unsigned, kMaxCodeBits + 1> count{};
  for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  int left = 1;
  unsigned max_len = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return false;
    if (count[len] != 0) max_len = len;
  }

  // Symbols in canonical order: by length, then by value.
  std::array<unsigned, kMaxCodeBits + 2> offset{};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + count[len];
  std::array<std::uint16_t, kLitlenSymbols> sorted;
  for (unsigned sym = 0; sym < n; ++sym)
    if (lens[sym] != 0) sorted[offset[lens[sym]]++] = static_cast<std::uint16_t>(sym);

  // The primary table grows one bit at a time: doubling it repeats every shorter code in the
  // new half, and the unused slots start out (and stay) invalid.
  const std::uint32_t invalid = entry(0, kInvalid, 0);
  table[0] = table[1] = invalid;
  unsigned next = 0;
  unsigned rev = 0;
  for (unsigned len = 1; len <= root; ++len) {
    if (len > 1) std::memcpy(table + (1u << (len - 1)), table, sizeof(*table) << (len - 1));
    for (unsigned i = 0; i < count[len]; ++i) {
      table[rev] = entry_for(sorted[next++]) | len;
      rev = next_reversed(rev, len);
    }
  }

  // Longer codes share a subtable per primary-table prefix; each subtable is just deep enough
  // for the codes that start with its prefix (they are consecutive in canonical order).
  const unsigned root_mask = (1u << root) - 1;
  std::size_t next_sub = std::size_t{1} << root;
  unsigned prefix = ~0u;
  std::uint32_t* sub = nullptr;
  unsigned sub_bits = 0;
  for (unsigned len = root + 1; len <= max_len; ++len) {
    for (; count[len] != 0; --count[len]) {
      if ((rev & root_mask) != prefix) {
        prefix = rev & root_mask;
        sub_bits = len - root;
        for (int room = 1 << sub_bits; root + sub_bits < max_len; ++sub_bits, room <<= 1) {
          room -= static_cast<int>(count[root + sub_bits]);
          if (room <= 0) break;
        }
        table[prefix] = entry(static_cast<std::uint32_t>(next_sub), kSubtable, sub_bits, root);
        sub = table + next_sub;
        std::fill_n(sub, std::size_t{1} << sub_bits, invalid);
        next_sub += std::size_t{1} << sub_bits;
      }
      const std::uint32_t e = entry_for(sorted[next++]) | (len - root);
      for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << (len - root)) sub[i] = e;
      rev = next_reversed(rev, len);
    }
  }
  return true;
}

// Bit reader, a value type so the hot loop can hold it in registers. Bits above `count` in `buf`
// are either zero or the true next input bits, so a refill may OR in a whole word without
// masking. Past the end of the input it supplies zero bytes and counts them in `overrun`; using
// any of them means the stream was truncated.
struct BitReader {
  const std::uint8_t* in;
  const std::uint8_t* in_end;
  std::uint64_t buf = 0;
  unsigned count = 0;
  unsigned overrun = 0;

  // Leaves at least 56 bits buffered; false once bits past the end have certainly been used.
  bool refill() {
    if (in_end - in >= 8) [[likely]] {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      buf |= word << count;
      in += (63 - count) >> 3;
      count |= 56;
      return true;
    }
    *this = refill_tail(*this);
    // The buffer holds at most 8 bytes, so more than 8 invented bytes means some were consumed.
    return overrun <= 8;
  }
  [[gnu::noinline]] static BitReader refill_tail(BitReader r) {
    while (r.count <= 56) {
      std::uint64_t byte = 0;
      if (r.in != r.in_end)
        byte = *r.in++;
      else
        ++r.overrun;
      r.buf |= byte << r.count;
      r.count += 8;
    }
    return r;
  }
  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buf & ((1ull << n) - 1));
  }
  void consume(unsigned n) {
    buf >>= n;
    count -= n;
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  bool consumed_past_end() const { return overrun * 8 > count; }
};

struct Decoder {
  std::array<std::uint32_t, table_capacity(kLitlenSymbols, kLitlenRootBits)> litlen;
  std::array<std::uint32_t, table_capacity(kDistSymbols, kDistRootBits)> dist;
  std::array<std::uint32_t, 1u << kPrecodeRootBits> precode;
  bool fixed_loaded = false;

  BitReader bits;

  // Needs at most 15 buffered bits.
  static std::uint32_t lookup(const std::uint32_t* table, unsigned root, std::uint64_t next) {
    std::uint32_t e = table[next & ((1u << root) - 1)];
    if (entry_kind(e) == kSubtable) {
      e = table[entry_value(e) + ((next >> root) & ((1u << entry_extra(e)) - 1))];
      e += root;  // the subtable entry's bit count is relative to the root
    }
    return e;
  }

  // Each returns null or what is wrong with the data.
  const char* read_dynamic_header();
  void load_fixed();
  const char* decode_block(std::uint8_t*& out, std::uint8_t* out_begin, std::uint8_t* out_end);
  const char* copy_stored(std::uint8_t*& out, std::uint8_t* out_end);
};

void Decoder::load_fixed() {
  if (fixed_loaded) return;
  std::array<std::uint8_t, kLitlenSymbols> lens{};
  std::fill(lens.begin(), lens.begin() + 144, 8);
  std::fill(lens.begin() + 144, lens.begin() + 256, 9);
  std::fill(lens.begin() + 256, lens.begin() + 280, 7);
  std::fill(lens.begin() + 280, lens.end(), 8);
  std::array<std::uint8_t, kDistSymbols> dlens{};
  dlens.fill(5);
  build_table(lens.data(), kLitlenSymbols, kLitlenRootBits, litlen.data(), litlen_entry);
  build_table(dlens.data(), kDistSymbols, kDistRootBits, dist.data(), dist_entry);
  fixed_loaded = true;
}

const char* Decoder::read_dynamic_header() {
  fixed_loaded = false;
  if (bits.count < 14 && !bits.refill()) return "truncated stream";
  const unsigned nlit = bits.take(5) + 257;
  const unsigned ndist = bits.take(5) + 1;
  const unsigned ncode = bits.take(4) + 4;

  std::array<std::uint8_t, kPrecodeSymbols> pre_lens{};
  for (unsigned i = 0; i < ncode; ++i) {
    if (bits.count < 3 && !bits.refill()) return "truncated stream";
    pre_lens[kPrecodeOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
  }
  if (!build_table(pre_lens.data(), kPrecodeSymbols, kPrecodeRootBits, precode.data(),
                   precode_entry))
    return "invalid code lengths";

  std::array<std::uint8_t, kLitlenSymbols + kDistSymbols> lens{};
  const unsigned total = nlit + ndist;
  for (unsigned i = 0; i < total;) {
    if (bits.count < 14 && !bits.refill()) return "truncated stream";
    const std::uint32_t e = precode[bits.peek(kPrecodeRootBits)];
    if (entry_kind(e) == kInvalid) return "invalid code lengths";
    bits.consume(entry_bits(e));
    const unsigned sym = entry_value(e);
    if (sym < 16) {
      lens[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (i == 0) return "invalid code lengths";
      value = lens[i - 1];
      repeat = 3 + bits.take(2);
    } else if (sym == 17) {
      repeat = 3 + bits.take(3);
    } else {
      repeat = 11 + bits.take(7);
    }
    if (repeat > total - i) return "invalid code lengths";
    std::fill_n(lens.begin() + i, repeat, value);
    i += repeat;
  }
  if (lens[256] == 0) return "missing end-of-block code";
  if (!build_table(lens.data(), nlit, kLitlenRootBits, litlen.data(), litlen_entry) ||
      !build_table(lens.data() + nlit, ndist, kDistRootBits, dist.data(), dist_entry))
    return "invalid code lengths";
  return nullptr;
}

const char* Decoder::copy_stored(std::uint8_t*& out, std::uint8_t* out_end) {
  // Give the whole bytes still held in the bit buffer back to the input.
  bits.consume(bits.count & 7);
  const unsigned held = bits.count / 8;
  if (held < bits.overrun) return "truncated stream";
  const std::uint8_t* in = bits.in - (held - bits.overrun);
  const std::uint8_t* const in_end = bits.in_end;
  if (in_end - in < 4) return "truncated stream";
  const unsigned len = in[0] | in[1] << 8;
  const unsigned nlen = in[2] | in[3] << 8;
  in += 4;
  if ((len ^ 0xFFFF) != nlen) return "stored block length check failed";
  if (static_cast<std::size_t>(in_end - in) < len) return "truncated stream";
  if (static_cast<std::size_t>(out_end - out) < len) return "output exceeds declared size";
  if (len != 0) std::memcpy(out, in, len);
  bits = BitReader{in + len, in_end};
  out += len;
  return nullptr;
}

// Copies a match of `length` bytes from `dist` back. The caller has checked both bounds.
inline void copy_match(std::uint8_t* out, std::uint8_t* out_end, std::size_t dist,
                       std::size_t length) {
  const std::uint8_t* src = out - dist;
  std::uint8_t* const stop = out + length;
  if (static_cast<std::size_t>(out_end - out) >= length + 16) {
    // Room to overshoot by up to 15 bytes, which later output overwrites.
    if (dist >= 16) {
      do {
        std::memcpy(out, src, 16);
        out += 16;
        src += 16;
      } while (out < stop);
      return;
    }
    if (dist >= 8) {
      do {
        std::memcpy(out, src, 8);
        out += 8;
        src += 8;
      } while (out < stop);
      return;
    }
    if (dist == 1) {
      std::memset(out, *src, length);
      return;
    }
    // A period shorter than a word repeats at every multiple of it; step back by the smallest
    // multiple of at least 8 once that much of the match exists.
    const std::size_t step = dist * ((8 + dist - 1) / dist);
    std::size_t lead = std::min(step - dist, length);
    for (; lead != 0; --lead) *out++ = *src++;
    src = out - step;
    while (out < stop) {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    }
    return;
  }
  while (out < stop) *out++ = *src++;
}

const char* Decoder::decode_block(std::uint8_t*& out_ref, std::uint8_t* out_begin,
                                  std::uint8_t* out_end) {
  std::uint8_t* out = out_ref;
  BitReader r = bits;
  const std::uint32_t* const lt = litlen.data();
  const std::uint32_t* const dt = dist.data();
  for (;;) {
    if (r.count < 32 && !r.refill()) return "truncated stream";
    std::uint32_t e = lookup(lt, kLitlenRootBits, r.buf);
    const Kind kind = entry_kind(e);
    if (kind == kLiteral) [[likely]] {
      r.consume(entry_bits(e));
      if (out == out_end) return "output exceeds declared size";
      *out++ = static_cast<std::uint8_t>(entry_value(e));
      // At least 17 bits remain: enough for one more literal before the next refill check.
      e = lookup(lt, kLitlenRootBits, r.buf);
      if (entry_kind(e) == kLiteral) {
        r.consume(entry_bits(e));
        if (out == out_end) return "output exceeds declared size";
        *out++ = static_cast<std::uint8_t>(entry_value(e));
      }
      continue;
    }
    if (kind != kLength) {
      if (kind == kEndOfBlock) {
        r.consume(entry_bits(e));
        out_ref = out;
        bits = r;
        return nullptr;
      }
      return "invalid literal/length code";
    }
    // The code and its extra bits leave the buffer in one shift.
    std::uint64_t held = r.buf;
    r.consume(entry_bits(e) + entry_extra(e));
    const std::size_t length =
        entry_value(e) + ((held >> entry_bits(e)) & ((1u << entry_extra(e)) - 1));

    if (r.count < 29 && !r.refill()) return "truncated stream";
    e = lookup(dt, kDistRootBits, r.buf);
    if (entry_kind(e) != kLiteral) return "invalid distance code";
    held = r.buf;
    r.consume(entry_bits(e) + entry_extra(e));
    const std::size_t distance =
        entry_value(e) + ((held >> entry_bits(e)) & ((1u << entry_extra(e)) - 1));

    if (distance > static_cast<std::size_t>(out - out_begin)) return "distance too far back";
    if (length > static_cast<std::size_t>(out_end - out)) return "output exceeds declared size";
    copy_match(out, out_end, distance, length);
    out += length;
  }
}

// The bytes written, or the detail of the failure in `error` (null on success).
struct Outcome {
  std::size_t written;
  const char* error;
};

Outcome decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Default-initialised: the tables are built before any use.
  std::unique_ptr<Decoder> d(new Decoder);
  d->bits = BitReader{in.data(), in.data() + in.size()};
  std::uint8_t* const out_begin = out.data();
  std::uint8_t* const out_end = out.data() + out.size();
  std::uint8_t* pos = out_begin;

  bool final_block = false;
  while (!final_block) {
    if (d->bits.count < 3 && !d->bits.refill()) return {0, "truncated stream"};
    final_block = d->bits.take(1) != 0;
    const unsigned type = d->bits.take(2);
    const char* error;
    if (type == 0) {
      error = d->copy_stored(pos, out_end);
    } else if (type == 3) {
      error = "invalid block type";
    } else {
      error = nullptr;
      if (type == 1)
        d->load_fixed();
      else
        error = d->read_dynamic_header();
      if (!error) error = d->decode_block(pos, out_begin, out_end);
    }
    if (error) return {0, error};
  }
  if (d->bits.consumed_past_end()) return {0, "truncated stream"};
  return {static_cast<std::size_t>(pos - out_begin), nullptr};
}

}  // namespace

std::expected<std::size_t, std::string> inflate64(std::span<const std::uint8_t> in,
                                                  std::span<std::uint8_t> out) {
  const Outcome r = decode(in, out);
  if (r.error) return std::unexpected(std::string("invalid Deflate64 data: ") + r.error);
  return r.written;
}

}  // namespace cairnlight::zip
