// Shared fixtures for the core tests: a scratch directory and an application handle over it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"

namespace cairnlight::testing {

// A fresh directory under the system temporary directory, removed again at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestAppHandle : public AppHandle {
 public:
  // `data_dir` empty: the data directory cannot be named ("unknown path").
  explicit TestAppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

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

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);
unsigned file_mode(const std::filesystem::path& file);

}  // namespace cairnlight::testing
