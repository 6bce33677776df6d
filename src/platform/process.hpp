// Starting other programs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace cairnlight::platform {

// Starts `executable` (no arguments, this process's environment) in `working_dir` through an
// intermediate process that exits at once, so the program is adopted by init: the caller neither
// waits for it nor leaves a zombie behind, and the program outlives it. Fails with the system
// error text when the program could not be started (exec included).
std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                const std::filesystem::path& working_dir);

}  // namespace cairnlight::platform
