// The launcher's window icon, compiled into the executable.
#pragma once

#include <gtk/gtk.h>

namespace cairnlight::window {

// Gives the window the launcher's icon in 32, 48 and 128 px; the window manager picks a size.
// Needs no installed files, so a launcher run from the build dir shows its icon too.
void set_window_icon(GtkWindow* window);

}  // namespace cairnlight::window
