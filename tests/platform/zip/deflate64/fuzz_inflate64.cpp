// libFuzzer entry: the first two bytes choose the output size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/zip/deflate64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Sizes up to 256 KiB reach past the 64 KiB window and the longest lengths.
  const std::size_t out_size = (std::size_t{data[0]} | std::size_t{data[1]} << 8) << 2;
  std::vector<std::uint8_t> out(out_size);
  const auto r = cairnlight::zip::inflate64({data + 2, size - 2}, out);
  if (r && *r > out.size()) __builtin_trap();
  return 0;
}
