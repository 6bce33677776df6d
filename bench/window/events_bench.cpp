// Event delivery through the window while the page keeps calling the bridge: the page asks for
// bursts of events at several rates and times small calls meanwhile, then reports.
//   stdout: "RESULT <json>"
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtk/gtk.h>

#include "platform/tasks.hpp"
#include "window/launcher_window.hpp"

using namespace cairnlight;

namespace {

// Answers "ping_async" from a long-lived worker, as the launcher's pool does: a thread started
// per call may reuse the id of a finished emitter whose events are still queued.
platform::TaskPool* ping_workers;

bool route(std::shared_ptr<const FrontEnd> app, std::string_view name, const JsonDocument& args,
           CommandReply reply) {
  const Json& a = args.value;
  if (name == "ping") {
    reply(Json(nullptr));
  } else if (name == "ping_async") {
    ping_workers->submit([reply] { reply(Json(nullptr)); });
  } else if (name == "emit") {
    // `rate` events per second (0: as fast as possible), `count` in all, DownloadProgress-shaped.
    std::thread([app, count = a.value("count", 0ull), rate = a.value("rate", 0.0), reply] {
      using clock = std::chrono::steady_clock;
      auto start = clock::now();
      for (unsigned long long i = 1; i <= count; ++i) {
        if (rate > 0) {
          auto due = start + std::chrono::duration_cast<clock::duration>(
                                 std::chrono::duration<double>(double(i) / rate));
          std::this_thread::sleep_until(due);
        }
        app->emit("download-progress", Json{{"downloaded", i * 16384}, {"total", count * 16384}});
      }
      reply(Json(std::chrono::duration<double>(clock::now() - start).count()));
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
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  ping_workers = new platform::TaskPool(1);
  window::AppConfig config;
  config.windows.push_back(window::launcher_main_window());
  auto ran = window::run_window(config, window::OpenerPlugin{.intercept_links = true}, route);
  std::fflush(nullptr);
  std::_Exit(ran ? 0 : 1);
}
