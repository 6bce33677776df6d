// The system error text every failure of a system call is reported with: the operating system's
// description followed by " (os error N)".
#pragma once

#include <string>

namespace cairnlight::platform {

std::string system_error_text(int error_number);
// The text for the current errno.
std::string last_system_error_text();

}  // namespace cairnlight::platform
