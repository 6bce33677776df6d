// The launcher's compiled-in application configuration and the opener plug-in's switch.
#pragma once

#include <string>
#include <vector>

namespace cairnlight::window {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;  // content area, logical pixels
  int height = 0;
  bool resizable = true;
  bool centred = false;
  std::string start_page;  // relative to the page origin
};

// The launcher's one window. The test and benchmark windows open the same one.
inline WindowConfig launcher_main_window() {
  return {.label = "main",
          .title = "Cairnlight Launcher",
          .width = 420,
          .height = 620,
          .resizable = false,
          .centred = true,
          .start_page = "index.html"};
}

// Web engine settings for a small single-page app; the defaults are the measured best.
struct WebViewTuning {
  enum class CacheModel { DocumentViewer, DocumentBrowser, WebBrowser };
  CacheModel cache_model = CacheModel::DocumentViewer;
  bool hardware_acceleration = false;
  bool ephemeral_data = true;  // the page stores nothing, so nothing goes to disk
  bool page_cache = false;
  bool sandbox = true;  // off only to measure what it costs
};

// What the window reads at start. The version, package information, icons and the interface's
// build output are build and packaging settings (CMakeLists.txt), not read at run time.
struct AppConfig {
  std::string product_name;  // the application name the desktop shows
  std::string identifier;    // the program name: the window's class, matched by desktop files
  std::vector<WindowConfig> windows;
  std::string dev_url;  // used instead of the built-in files by development builds
  bool use_dev_server = false;
  WebViewTuning web_view;
};

// The opener plug-in: opens addresses with the system handler, reveals files, and (with link
// interception on) takes new-browsing-context links with external schemes away from the page.
struct OpenerPlugin {
  bool intercept_links = false;
};

}  // namespace cairnlight::window
