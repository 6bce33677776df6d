// The icon compiled into the launcher decodes and reaches the window in every size it carries.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

#include "icon.hpp"

TEST(WindowIcon, WindowGetsEveryCompiledInSize) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  cairnlight::window::set_window_icon(GTK_WINDOW(window));

  std::vector<std::pair<int, int>> sizes;
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(window));
  for (GList* it = icons; it; it = it->next) {
    auto* pixbuf = GDK_PIXBUF(it->data);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));  // the rounded corners stay transparent
    sizes.emplace_back(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{32, 32}, {48, 48}, {128, 128}}));
  gtk_widget_destroy(window);
}
