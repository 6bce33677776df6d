// What the terminal commands write, and the exit statuses they end with.
#pragma once

#include <string_view>

namespace cairnlight::cli {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;

// say() (standard error) and print() (standard output) write one line each. Messages carry text
// from outside (a server's error body, version and file names, the user name), so control
// characters in them are escaped: a server must not be able to retitle or clear the terminal or
// forge a line.
void say(std::string_view text);
void print(std::string_view text);
// say(message), then kFailed.
int fail(std::string_view message);

}  // namespace cairnlight::cli
