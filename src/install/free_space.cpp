// Whether the staged files fit on the disk, asked before anything is fetched.
#include <cstdio>

#include "install/staging.hpp"
#include "platform/dir.hpp"

namespace cairnlight::install {

std::expected<void, std::string> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t needed) {
  auto available = platform::free_space(dir);
  if (!available) return std::unexpected(available.error());
  const std::uint64_t free = *available;
  // An exact fit passes: 1048576 bytes needed with 1048576 free is accepted. One byte more is
  // refused, and since both figures are rounded to a tenth, the message then shows 1.0 MiB on
  // either side.
  if (needed <= free) return {};
  auto mib = [](std::uint64_t bytes) {
    // The largest 64-bit count prints as 17592186044416.0 MiB, 20 characters, so 32 always hold
    // it.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return std::string(text);
  };
  return std::unexpected("not enough free space: the update needs " + mib(needed) + " in " +
                         dir.string() + ", which has " + mib(free) + " free");
}

}  // namespace cairnlight::install
