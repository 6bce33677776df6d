// The headless front end's application handle: each event is one line on stderr,
// "EVENT {json}", written whole so that lines from several threads never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace cairnlight {

class TerminalAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) const override {
    std::string line = std::string(event) + " " + payload.dump() + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace cairnlight
