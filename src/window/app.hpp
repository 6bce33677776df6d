// The launcher window application's start-up.
#pragma once

namespace cairnlight {

// Builds and runs the launcher window; returns only when the application ends.
void run();

}  // namespace cairnlight
