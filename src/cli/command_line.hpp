// The terminal front end's commands: for players, support scripts and machines without a
// desktop. Everything goes through the same core as the window.
#pragma once

namespace cairnlight::cli {

// Runs the command line; the result is the exit status: 0 done, 1 failed, 2 bad usage.
int run(int argc, char** argv);

}  // namespace cairnlight::cli
