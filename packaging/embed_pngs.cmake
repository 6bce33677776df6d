# cmake -DOUT=file.cpp -DPNGS=a.png;b.png -P embed_pngs.cmake
# Writes window_icon_pngs(): the PNG files' bytes, in the order given.
set(arrays "")
set(entries "")
set(index 0)
foreach(png IN LISTS PNGS)
  file(READ ${png} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char png_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND entries "    std::span<const unsigned char>(png_${index}),\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT} "// Generated from the launcher's icon; do not edit.
#include <cstddef>
#include <span>

namespace cairnlight::window {
namespace {
${arrays}
const std::span<const unsigned char> pngs[] = {
${entries}};
}  // namespace

std::span<const std::span<const unsigned char>> window_icon_pngs() { return pngs; }

}  // namespace cairnlight::window
")
