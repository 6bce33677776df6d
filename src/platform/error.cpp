/*
 * Turns errno values into report text and into a kind that callers can branch on.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace cairnlight::platform {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string last_system_error_text() {
  return system_error_text(errno);
}

Error last_error() {
  // Copied first, since building the message calls library code that may change errno; kind and
  // text then describe the same failure.
  const int error = errno;
  ErrorKind kind = ErrorKind::kOther;
  if (error == ENOENT || error == ENOTDIR)
    kind = ErrorKind::kMissing;
  else if (error == EEXIST)
    kind = ErrorKind::kExists;
  else if (error == ELOOP)
    kind = ErrorKind::kLink;
  return Error{kind, system_error_text(error)};
}

}  // namespace cairnlight::platform
