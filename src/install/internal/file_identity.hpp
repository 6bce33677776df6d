// The identity the manifest records for an installed file, as its status gives it.
#pragma once

#include <cstdint>

#include <sys/stat.h>

namespace cairnlight::install {

inline std::int64_t mtime_ns(const struct stat& info) {
  return std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace cairnlight::install
