// cairnlight-launcher with its web view settings taken from the command line, to compare them:
//   window_bench [--cache viewer|browser|web] [--accel never|always] [--persistent] [--page-cache]
//                [--no-sandbox]
// With CAIRNLIGHT_BENCH=1 the window prints "cairnlight-bench load-finished <epoch seconds>".
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>

#include "commands/command_table.hpp"
#include "platform/tasks.hpp"
#include "window/launcher_window.hpp"

using namespace cairnlight;

int main(int argc, char** argv) {
  // Holds the defaults, and each option changes just its own setting, so a run without options
  // measures the defaults.
  window::WebViewTuning tuning;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Empty when the option is the last argument; only the options that take a value use it and
    // then step over it.
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--cache") {
      // Any value other than "web" or "browser", a missing one included, selects the document
      // viewer model.
      tuning.cache_model = value == "web"       ? window::WebViewTuning::CacheModel::WebBrowser
                           : value == "browser" ? window::WebViewTuning::CacheModel::DocumentBrowser
                                                : window::WebViewTuning::CacheModel::DocumentViewer;
      ++i;
    } else if (arg == "--accel") {
      // Only the exact word "always" turns acceleration on; any other value turns it off.
      tuning.hardware_acceleration = value == "always";
      ++i;
    } else if (arg == "--persistent") {
      tuning.ephemeral_data = false;
    } else if (arg == "--no-sandbox") {
      tuning.sandbox = false;
    } else if (arg == "--page-cache") {
      tuning.page_cache = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  // Declared before the handler that is built on it.
  platform::TaskPool pool;
  CommandHandler handler(pool);
  window::AppConfig config;
  config.product_name = "Cairnlight Launcher";
  config.windows.push_back(window::launcher_main_window());
  config.web_view = tuning;
  auto ran = window::run_window(config, window::OpenerPlugin{.intercept_links = true},
                                [&](auto app, auto name, const auto& args, auto reply) {
                                  return handler.handle(app, name, args, reply);
                                });
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // flushed first. The pool and the handler are never destroyed.
  std::fflush(nullptr);
  std::_Exit(ran ? 0 : 1);
}
