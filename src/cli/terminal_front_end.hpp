// The headless front end for `invoke`: each event is one line on stderr,
// "EVENT {json}", written whole so that lines from several threads never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "front_end.hpp"

namespace cairnlight {

class TerminalFrontEnd final : public FrontEnd {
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
