// cairnlight::run(): the launcher's start-up and its compiled-in application configuration.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <gtk/gtk.h>
#include <pthread.h>

#include "commands/command_table.hpp"
#include "platform/paths.hpp"
#include "platform/tasks.hpp"
#include "window/app.hpp"
#include "window/app_config.hpp"
#include "window/launcher_window.hpp"

namespace cairnlight {

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

window::AppConfig make_app_config() {
  window::AppConfig config;
  config.product_name = "Cairnlight Launcher";
  config.identifier = std::string(platform::kAppIdentifier);
  config.windows.push_back(window::launcher_main_window());
  config.dev_url = "http://127.0.0.1:1420/";
#ifdef CAIRNLIGHT_DEV_SERVER
  config.use_dev_server = true;
#endif
  return config;
}

struct ConfigBuild {
  window::AppConfig config;
  bool built = false;
};

void* build_config(void* data) {
  pthread_setname_np(pthread_self(), "app-config");
  auto* job = static_cast<ConfigBuild*>(data);
  try {
    job->config = make_app_config();
    job->built = true;
  } catch (...) {
  }
  return nullptr;
}

// The configuration is built on its own thread with a generous stack, as the shell's generated
// context may need more than a small main-thread stack offers.
window::AppConfig build_config_on_thread() {
  ConfigBuild job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kConfigThreadStack) != 0 ||
      pthread_create(&thread, &attributes, build_config, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  if (pthread_join(thread, nullptr) != 0 || !job.built) {
    std::fputs("error while creating generated application context\n", stderr);
    std::exit(101);
  }
  return std::move(job.config);
}

[[noreturn]] void fail_running(const std::string& why) {
  std::fprintf(stderr, "error while running application: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

void run() {
  // 1. The window with its defaults.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    fail_running(std::string("cannot open display: ") + (display ? display : ""));
  }
  // 2. The opener plug-in, with link interception on.
  const window::OpenerPlugin opener{.intercept_links = true};
  // 3. The command handler, with the pool its asynchronous commands run on.
  auto* pool = new platform::TaskPool();
  CommandHandler handler(*pool);
  // 4. The application configuration.
  const window::AppConfig config = build_config_on_thread();
  // 5. The window and the main loop.
  auto commands = [&handler](std::shared_ptr<const FrontEnd> app, std::string_view name,
                             const JsonDocument& args, CommandReply reply) {
    return handler.handle(std::move(app), name, args, std::move(reply));
  };
  if (auto ran = window::run_window(config, opener, commands); !ran) fail_running(ran.error());
  // The application has ended: commands still running on the pool end with the process instead
  // of holding it open.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace cairnlight
