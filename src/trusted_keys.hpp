// The public keys a build must be signed with before the launcher installs or starts it,
// compiled in from the CMake cache setting CAIRNLIGHT_TRUSTED_KEYS: keys as
// `cairnlight-devserver keygen` writes them, separated by spaces (several, so that a studio can
// rotate). Empty, the default: no build is checked for a signature and no statement is fetched.
#pragma once

#include <string_view>

namespace cairnlight {

std::string_view compiled_trusted_keys();

}  // namespace cairnlight
