// The real window with a probe page and probe commands in place of the launcher's own: the page
// checks the bridge from inside and reports through the "report" command.
//   stdout: "PHASE <name>" when the page wants the test to act, then "RESULT <json>".
//   stdin:  one line per PHASE once the test has acted.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "window/launcher_window.hpp"

using namespace cairnlight;

namespace {

bool route(std::shared_ptr<const FrontEnd> app, std::string_view name, const JsonDocument& args,
           CommandReply reply) {
  const Json& a = args.value;
  if (name == "echo") {
    reply(a);
  } else if (name == "fail") {
    reply(std::unexpected(a.value("message", std::string())));
  } else if (name == "twice") {
    reply(Json("first"));
    reply(Json("second"));
  } else if (name == "never") {
    // Drops the reply unanswered.
  } else if (name == "later") {
    std::thread([a, reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.value("ms", 0)));
      reply(a);
    }).detach();
  } else if (name == "emit") {
    std::thread([app, count = a.value("count", 0), reply] {
      for (int i = 0; i < count; ++i) app->emit("probe-event", Json{{"i", i}});
      reply(Json(count));
    }).detach();
  } else if (name == "phase") {
    std::printf("PHASE %s\n", a.value("name", std::string()).c_str());
    std::fflush(stdout);
    reply(Json(nullptr));
  } else if (name == "phase_done") {
    std::thread([reply] {
      std::string line;
      std::getline(std::cin, line);
      reply(Json(nullptr));
    }).detach();
  } else if (name == "report") {
    std::printf("RESULT %s\n", a.dump().c_str());
    std::fflush(stdout);
    reply(Json(nullptr));
    g_idle_add(
        [](gpointer) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 77;
  window::AppConfig config;
  config.product_name = "Cairnlight Launcher";
  config.windows.push_back(window::launcher_main_window());
  auto ran = window::run_window(config, window::OpenerPlugin{.intercept_links = true}, route);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
