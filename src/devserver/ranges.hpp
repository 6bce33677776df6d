// The one Range form a download answers: a single "bytes=" range (RFC 9110).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cairnlight::devserver {

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// One "bytes=" range of RFC 9110 resolved against the size: a range, nullopt for an
// unsatisfiable one, or nothing usable (syntax we do not serve, several ranges), which means
// the whole content.
std::optional<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size);

}  // namespace cairnlight::devserver
