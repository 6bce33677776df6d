/*
 * Works out the per-user data and download directories from environment variables, with the home
 * directory as fallback. Both functions append the application identifier to a base directory,
 * except that TMPDIR is returned untouched. Only temp_dir creates anything; app_local_data_dir
 * just computes a path.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <optional>

#include <cerrno>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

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
  // A relative value is skipped, as it would make the result depend on the current directory.
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return std::unexpected("unknown path");
  }
  return base / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> temp_dir() {
  if (const char* tmp = non_empty_env("TMPDIR")) return std::filesystem::path(tmp);
  std::filesystem::path base;
  if (const char* xdg = non_empty_env("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".cache";
  } else {
    return std::unexpected("unknown path");
  }
  if (auto created = platform::create_directories(base); !created)
    return std::unexpected(created.error());
  std::filesystem::path dir = base / kAppIdentifier;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved because lstat below can overwrite errno. A directory that is already there is
    // accepted; lstat does not follow links, so a symbolic link of that name fails with the EEXIST
    // text.
    const int error = errno;
    struct stat info;
    if (error != EEXIST || ::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return std::unexpected(system_error_text(error));
  }
  return dir;
}

}  // namespace cairnlight::platform
