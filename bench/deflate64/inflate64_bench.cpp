// Decodes every Deflate64 entry of a ZIP archive and checks its CRC-32, like `7z t` does.
// Usage: inflate64_bench ARCHIVE.zip   (prints entries, bytes and the decode time)
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/zip/deflate64.hpp"

namespace {

// Reads n bytes as a little-endian number, starting from the highest byte: the bytes 34 12 give
// 0x1234. It works at any alignment, which the ZIP fields need.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int fail(const char* what) {
  std::fprintf(stderr, "inflate64_bench: %s\n", what);
  return 1;
}

}  // namespace

// Finds the central directory from the end of the mapped archive, walks its headers, and decodes
// and checks each entry that uses method 9. The first failure ends the run with status 1, so
// figures are printed only when all those entries passed.
int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: inflate64_bench ARCHIVE.zip");
  const int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return fail("cannot open the archive");
  const auto size = static_cast<std::size_t>(st.st_size);
  auto* base = static_cast<const std::uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (base == MAP_FAILED) return fail("cannot map the archive");

  // End of central directory (no ZIP64: the bench archive stays under 4 GiB).
  std::size_t eocd = size - 22;
  while (eocd > 0 && le(base + eocd, 4) != 0x06054b50) --eocd;
  // The backward search also stops at offset 0 without a match, so the signature is tested once
  // more.
  if (le(base + eocd, 4) != 0x06054b50) return fail("no end of central directory");
  const std::size_t entries = le(base + eocd + 10, 2);
  std::size_t p = le(base + eocd + 16, 4);

  // One buffer serves all entries and keeps its capacity between them.
  std::vector<std::uint8_t> out;
  std::size_t total_in = 0, total_out = 0, decoded = 0;
  std::chrono::duration<double> spent{};
  for (std::size_t i = 0; i < entries; ++i) {
    if (le(base + p, 4) != 0x02014b50) return fail("bad central directory");
    const auto method = le(base + p + 10, 2);
    const auto crc = static_cast<std::uint32_t>(le(base + p + 16, 4));
    const std::size_t csize = le(base + p + 20, 4), usize = le(base + p + 24, 4);
    const std::size_t name_len = le(base + p + 28, 2), extra_len = le(base + p + 30, 2),
                      comment_len = le(base + p + 32, 2);
    const std::size_t local = le(base + p + 42, 4);
    // Moves to the next header before the method test, so that a skipped entry still advances the
    // walk. A header with an 8-byte name and no extra field or comment takes 54 bytes.
    p += 46 + name_len + extra_len + comment_len;
    if (method != 9) continue;
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the data offset is computed from these: a header at 0 with a 5-byte name and no extra
    // field puts the data at 35.
    const std::size_t data = local + 30 + le(base + local + 26, 2) + le(base + local + 28, 2);
    out.resize(usize);
    // The clock starts after the resize, which keeps the buffer's allocation and zero fill out of
    // the figure.
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = cairnlight::zip::inflate64({base + data, csize}, out);
    const bool crc_ok = libdeflate_crc32(0, out.data(), usize) == crc;
    spent += std::chrono::steady_clock::now() - t0;
    // The error case is tested first, because the decoded size may be read only when there is one.
    if (!r || *r != usize || !crc_ok) {
      std::fprintf(stderr, "inflate64_bench: entry %zu: %s\n", i,
                   !r ? r.error().c_str() : "size or CRC mismatch");
      return 1;
    }
    total_in += csize;
    total_out += usize;
    ++decoded;
  }
  std::printf("%zu Deflate64 entries, %zu -> %zu bytes, %.3f s decode+CRC, %.1f MiB/s out\n",
              decoded, total_in, total_out, spent.count(),
              static_cast<double>(total_out) / 1048576.0 / spent.count());
  return 0;
}
