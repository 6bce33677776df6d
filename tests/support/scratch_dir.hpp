// Scratch space for tests: a directory removed again at the end, whole-file text helpers, and
// environment variables set for one case.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace cairnlight::testing {

// A fresh directory under the system temporary directory, removed again at the end (also when a
// case left it or something in it without write permission).
class ScratchDir {
 public:
  ScratchDir();
  // Below `base` instead.
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& file);
// Replaces the file's content with `text`, byte for byte.
void write_text(const std::filesystem::path& file, const std::string& text);
unsigned file_mode(const std::filesystem::path& file);

}  // namespace cairnlight::testing
