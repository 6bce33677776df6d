/*
 * Writes a line to standard error under a process-wide mutex and flushes it immediately.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>

namespace cairnlight::devserver {

void log_line(const std::string& line) {
  static std::mutex log_mutex;
  std::lock_guard lock(log_mutex);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace cairnlight::devserver
