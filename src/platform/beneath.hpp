// Files below a directory that others can put symbolic links into, opened so that no link is
// followed and no name leads out of the directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/fd.hpp"
#include "platform/regular_file.hpp"

namespace cairnlight::platform {

// Opens the regular file `relative` below `dir` for reading. `dir` itself is the caller's own path
// (links in it are followed); below it a symbolic link anywhere in `relative` is refused (ELOOP),
// as is a name that leads outside `dir` (EXDEV), and a FIFO or device is neither waited on nor
// read ("not a regular file", error number 0).
std::expected<UniqueFd, FileError> open_beneath(const std::filesystem::path& dir,
                                                const std::string& relative);

}  // namespace cairnlight::platform
