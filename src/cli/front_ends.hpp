// The terminal commands' front-end handles: where the core's events go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "cli/progress.hpp"
#include "front_end.hpp"
#include "platform/terminal.hpp"

namespace cairnlight::cli {

// Events go nowhere: for the commands that show no progress.
class QuietFrontEnd final : public FrontEnd {
 public:
  void emit(std::string_view, const Json&) const override {}
};

// Turns "download-progress" events into the progress display on standard error.
class ProgressFrontEnd final : public FrontEnd {
 public:
  ProgressFrontEnd();

  void emit(std::string_view event, const Json& payload) const override;

  // Ends the progress output; the bytes downloaded.
  std::uint64_t finish() const;

 private:
  mutable std::mutex mutex_;
  mutable platform::TerminalResizeWatch resizes_;
  mutable ProgressDisplay display_;
  mutable std::uint64_t bytes_ = 0;
  mutable bool unpacking_ = false;
};

}  // namespace cairnlight::cli
