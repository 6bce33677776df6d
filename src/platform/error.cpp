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

}  // namespace cairnlight::platform
