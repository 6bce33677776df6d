#include "platform/paths.hpp"

#include <cstdlib>
#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace cairnlight::platform {

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_local_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return std::unexpected("unknown path");
  }
  return base / kAppIdentifier;
}

std::filesystem::path temp_dir() {
  if (const char* tmp = non_empty_env("TMPDIR")) return tmp;
  return "/tmp";
}

}  // namespace cairnlight::platform
