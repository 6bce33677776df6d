// What a front end gives the core: the paths it runs with (the application-local data directory)
// and the sink for the core's events. The window, the terminal and the tests each provide one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace cairnlight {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // The application-local data directory, or "unknown path" when it cannot be named.
  // It is not created here.
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const {
    return platform::app_local_data_dir();
  }

  // Sends an event to every listener. Called from worker threads; it must be thread-safe, must
  // keep the order of calls, and never fails (an event nobody hears is simply dropped).
  virtual void emit(std::string_view event, const Json& payload) const = 0;
};

}  // namespace cairnlight
