/*
 * Hands out the key setting that the build defines as a macro.
 */
#include "trusted_keys.hpp"

namespace cairnlight {

std::string_view compiled_trusted_keys() {
  return CAIRNLIGHT_TRUSTED_KEYS;
}

}  // namespace cairnlight
