// The interface files compiled into the launcher, stored zstd-compressed and inflated per request.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace cairnlight::window {

struct EmbeddedFile {
  std::string_view path;  // absolute within the page's origin: "/index.html"
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// The table the build generates from the interface's build output, sorted by path.
std::span<const EmbeddedFile> embedded_ui_files();

// Looks up a request path in a sorted table; "" and "/" mean "/index.html". Paths are matched
// exactly (no case folding, no dot segments resolved), so nothing outside the table is reachable.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

std::expected<std::string, std::string> inflate(const EmbeddedFile& file);

// Content-Type for a served path, with a charset for textual types.
std::string_view mime_type_for(std::string_view path);

}  // namespace cairnlight::window
