// The system error text every failure of a system call is reported with: the operating system's
// description followed by " (os error N)".
#pragma once

#include <string>

namespace cairnlight::platform {

std::string system_error_text(int error_number);
// The text for the current errno.
std::string last_system_error_text();

// What kind of failure a caller may branch on; everything else is kOther.
enum class ErrorKind {
  kOther,
  kMissing,  // nothing at the path, or a component of it is not a directory (ENOENT, ENOTDIR)
  kExists,   // something already has the name (EEXIST)
  kLink,     // a symbolic link where none is followed (ELOOP)
};

// A failure with its kind and the text it is reported with, so that a caller branches on the kind
// rather than on the text or on errno after the call.
struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
};

// The failure of the system call that just failed (from errno).
Error last_error();

}  // namespace cairnlight::platform
