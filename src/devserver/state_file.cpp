/*
 * Wraps the platform's file calls and turns their failures into messages that name the path.
 */
#include "state_file.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/regular_file.hpp"

namespace cairnlight::devserver {

std::string system_error(const std::string& what) {
  return what + ": " + platform::last_system_error_text();
}

std::expected<std::string, std::string> read_small_file(const std::string& path,
                                                        std::uint64_t limit, bool* missing) {
  auto text = platform::read_regular_file(path, limit);
  if (text) return std::move(*text);
  // `missing` is only ever set to true, so callers start it at false; without it, an absent file
  // is an error.
  if (missing && text.error().error_number == ENOENT) {
    *missing = true;
    return std::string();
  }
  // Error number 0 marks a refusal with no system error behind it, whose text completes "path is
  // ...".
  if (text.error().error_number == 0) return std::unexpected(path + " is " + text.error().text);
  return std::unexpected("cannot read " + path + ": " + text.error().text);
}

std::expected<void, std::string> replace_file(const std::string& path, const std::string& text) {
  auto written = platform::replace_file(path, text, 0644);
  if (!written) return std::unexpected("cannot write " + path + ": " + written.error());
  return {};
}

}  // namespace cairnlight::devserver
