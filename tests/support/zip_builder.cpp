#include "zip_builder.hpp"

#include <zlib.h>

#include <algorithm>

namespace cairnlight::testing {

std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

namespace {

// One raw Deflate stream, reset for each entry: setting a stream up costs about 256 KiB of
// allocations, more than compressing a small entry, and an archive of many files made one each.
class RawDeflater {
 public:
  RawDeflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~RawDeflater() { deflateEnd(&z_); }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  std::string deflate_all(const std::string& data) {
    deflateReset(&z_);
    std::string out(deflateBound(&z_, data.size()), '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    deflate(&z_, Z_FINISH);
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

std::string raw_deflate(const std::string& data) {
  return RawDeflater().deflate_all(data);
}

// Each part is appended where it goes: archives of thousands of entries are built in tests that
// run under the sanitizers, where every copy of a growing archive is fresh memory.
std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  RawDeflater deflater;
  std::string locals = layout.leading;
  std::vector<std::string> records;
  records.reserve(entries.size());
  for (const ZipEntry& e : entries) {
    const bool deflated = !layout.stored && !e.content.empty();
    const std::string compressed = deflated ? deflater.deflate_all(e.content) : std::string();
    const std::string& data = deflated ? compressed : e.content;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size())));
    const std::string fields = le(20, 2) + le(0x0800, 2) + le(deflated ? 8 : 0, 2) + le(0, 4) +
                               le(crc, 4) + le(data.size(), 4) + le(e.content.size(), 4) +
                               le(e.name.size(), 2) + le(0, 2);
    const std::size_t offset = locals.size();
    locals.append("PK\x03\x04", 4).append(fields).append(e.name).append(data);
    records.push_back(std::string("PK\x01\x02", 4) + le(20, 2) + fields + le(0, 2) + le(0, 2) +
                      le(0, 2) + le(0, 4) + le(offset, 4) + e.name);
  }
  if (layout.reversed_directory) std::reverse(records.begin(), records.end());
  std::string central;
  for (const std::string& record : records) central += record;
  const std::uint64_t count = entries.size();
  const std::uint64_t locals_size = locals.size(), central_size = central.size();
  std::string out = std::move(locals);
  out += central;
  if (layout.zip64) {
    const std::size_t record_at = out.size();
    out += std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
           le(count, 8) + le(count, 8) + le(central_size, 8) + le(locals_size, 8);
    out += std::string("PK\x06\x07", 4) + le(0, 4) + le(record_at, 8) + le(1, 4);
    out += std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) +
           le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
    return out;
  }
  out += std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
         le(central_size, 4) + le(locals_size, 4) + le(0, 2);
  return out;
}

}  // namespace cairnlight::testing
