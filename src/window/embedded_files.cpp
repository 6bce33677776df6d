/*
 * Finds an interface file by request path, decompresses it into memory and names its content type.
 * The lookup returns a pointer into the caller's table, inflate() makes a new string from such an
 * entry, and the content type depends on the path alone.
 */
#include "window/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <zstd.h>

namespace cairnlight::window {

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // A binary search, so an unsorted table would miss entries. It gives the first path not below
  // the wanted one, hence the equality test after it.
  auto found = std::ranges::lower_bound(files, path, {}, &EmbeddedFile::path);
  if (found == files.end() || found->path != path) return nullptr;
  return &*found;
}

std::expected<std::string, std::string> inflate(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), file.compressed, file.compressed_size);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  // Catches output shorter than declared; longer output has already failed, as the buffer holds
  // just file.size bytes.
  if (n != file.size) return std::unexpected(std::string("embedded file has the wrong size"));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  // The dot is sought only after the last slash: "/v1.2/readme" has no extension, while
  // "/a/b.min.JS" gives ".JS", which matches ".js".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = name.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    if (std::ranges::equal(ext, suffix, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        }))
      return type;
  }
  return "application/octet-stream";
}

}  // namespace cairnlight::window
