#include "zstd_frame.hpp"

#include <algorithm>
#include <memory>

#include <zstd.h>

namespace cairnlight::chunks::internal {

std::expected<std::vector<std::uint8_t>, FrameError> decompress_capped(
    std::span<const std::uint8_t> stored, std::size_t cap) {
  // Only a regular frame's magic number: skippable frames carry nothing of ours.
  if (stored.size() < 4 ||
      (std::uint32_t(stored[0]) | std::uint32_t(stored[1]) << 8 | std::uint32_t(stored[2]) << 16 |
       std::uint32_t(stored[3]) << 24) != ZSTD_MAGICNUMBER)
    return std::unexpected(FrameError::kNotZstd);
  // A frame that declares its size is refused before anything is produced.
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(FrameError::kDamaged);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > cap)
    return std::unexpected(FrameError::kTooLarge);

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return std::unexpected(FrameError::kDamaged);
  std::vector<std::uint8_t> out;
  // One byte of room past the cap tells "exactly the cap" from "more".
  const std::size_t limit = cap + 1;
  out.resize(std::min<std::size_t>(limit, declared != ZSTD_CONTENTSIZE_UNKNOWN
                                              ? static_cast<std::size_t>(declared) + 1
                                              : std::max<std::size_t>(stored.size() * 4, 1 << 16)));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  std::size_t last = 0;
  while (true) {
    last = ZSTD_decompressStream(context.get(), &output, &in);
    if (ZSTD_isError(last)) return std::unexpected(FrameError::kDamaged);
    if (output.pos > cap) return std::unexpected(FrameError::kTooLarge);
    if (in.pos == in.size && last == 0) break;
    if (output.pos == output.size) {
      out.resize(std::min(limit, out.size() * 2));
      output.dst = out.data();
      output.size = out.size();
    } else if (in.pos == in.size) {
      return std::unexpected(FrameError::kDamaged);  // cut short
    }
  }
  out.resize(output.pos);
  return out;
}

}  // namespace cairnlight::chunks::internal
