/*
 * Hands out the platform layer's local data directory, passing its error through unchanged.
 */
#include "app_handle.hpp"

#include "platform/paths.hpp"

namespace cairnlight {

std::expected<std::filesystem::path, std::string> AppHandle::app_local_data_dir() const {
  return platform::app_local_data_dir();
}

}  // namespace cairnlight
