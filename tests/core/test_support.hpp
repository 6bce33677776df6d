// Shared fixtures for the core tests: a scratch directory and a front-end handle over it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "front_end.hpp"

namespace cairnlight::testing {

// A fresh directory under the system temporary directory, removed again at the end.
class ScratchDir {
 public:
  ScratchDir();
  // Below `base` instead.
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets the named variables (nullopt: unset) for one case and puts the old values back after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);
unsigned file_mode(const std::filesystem::path& file);

}  // namespace cairnlight::testing
