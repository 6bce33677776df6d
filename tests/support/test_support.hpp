// What a core test needs: scratch space and the front-end handle a command gets, here one that
// records the events it is given.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "front_end.hpp"
#include "scratch_dir.hpp"

namespace cairnlight::testing {

class TestFrontEnd : public FrontEnd {
 public:
  // `data_dir` empty: the data directory cannot be named ("unknown path").
  explicit TestFrontEnd(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    if (data_dir_.empty()) return std::unexpected("unknown path");
    return data_dir_;
  }
  void emit(std::string_view event, const Json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace cairnlight::testing
