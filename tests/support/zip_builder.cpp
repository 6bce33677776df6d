#include "zip_builder.hpp"

#include <zlib.h>

namespace cairnlight::testing {

std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string locals = layout.leading, central;
  for (const ZipEntry& e : entries) {
    const bool deflated = !layout.stored && !e.content.empty();
    const std::string data = deflated ? raw_deflate(e.content) : e.content;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size())));
    const std::string fields = le(20, 2) + le(0x0800, 2) + le(deflated ? 8 : 0, 2) + le(0, 4) +
                               le(crc, 4) + le(data.size(), 4) + le(e.content.size(), 4) +
                               le(e.name.size(), 2) + le(0, 2);
    const std::size_t offset = locals.size();
    locals += std::string("PK\x03\x04", 4) + fields + e.name + data;
    const std::string record = std::string("PK\x01\x02", 4) + le(20, 2) + fields + le(0, 2) +
                               le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + e.name;
    central = layout.reversed_directory ? record + central : central + record;
  }
  std::string out = locals + central;
  const std::uint64_t count = entries.size();
  if (layout.zip64) {
    const std::size_t record_at = out.size();
    out += std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
           le(count, 8) + le(count, 8) + le(central.size(), 8) + le(locals.size(), 8);
    out += std::string("PK\x06\x07", 4) + le(0, 4) + le(record_at, 8) + le(1, 4);
    return out + std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) +
           le(0xFFFF, 2) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
  }
  return out + std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
         le(central.size(), 4) + le(locals.size(), 4) + le(0, 2);
}

}  // namespace cairnlight::testing
