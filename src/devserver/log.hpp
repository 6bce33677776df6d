// The server's log: standard error, which the service manager keeps.
#pragma once

#include <string>

namespace cairnlight::devserver {

// One line on standard error, whole even when several threads log at once.
void log_line(const std::string& line);

}  // namespace cairnlight::devserver
