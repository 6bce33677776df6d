// The one ZIP writer of the C++ tests: small archives built in memory, laid out the way the
// launcher's reader and the backend's checks expect (local records, central directory, end
// record; ZIP64 end records on request). The fixture archives with other methods and damage come
// from tests/platform/zip/make-fixtures instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cairnlight::testing {

// Name -> content; a name ending in '/' is a directory.
struct ZipEntry {
  std::string name;
  std::string content;
};

struct ZipLayout {
  bool zip64 = false;   // the ZIP64 end record and locator in front of the end record
  bool stored = false;  // every entry stored; otherwise non-empty entries are deflated
  // Bytes the archive starts with, before the first entry, counted in its offsets (as opposed to
  // bytes put in front of a finished archive, whose offsets then point short).
  std::string leading{};
  // The central directory lists the entries last first (their data stays in the given order).
  bool reversed_directory = false;
};

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

// `value` as `bytes` little-endian bytes, the byte order of every ZIP field.
std::string le(std::uint64_t value, int bytes);
// Raw Deflate (no zlib header) at the default level.
std::string raw_deflate(const std::string& data);

}  // namespace cairnlight::testing
