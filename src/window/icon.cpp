#include "icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

namespace cairnlight::window {

// Generated at build time from the rendered icons.
std::span<const std::span<const unsigned char>> window_icon_pngs();

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (auto png : window_icon_pngs()) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    // Decoding fails only without the PNG loader; the window then keeps the desktop's default.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (pixbuf) icons = g_list_append(icons, pixbuf);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace cairnlight::window
