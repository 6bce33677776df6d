// cairnlight-devserver: the reference game backend that the launcher signs in to, asks for the
// latest version and downloads the build from.
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "backend.hpp"
#include "options.hpp"

using namespace cairnlight::devserver;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (wants_help(args)) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "cairnlight-devserver: %s (--help lists the options)\n",
                 options.error().c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fputs("cairnlight-devserver: cannot initialise libsodium\n", stderr);
    return 1;
  }

  // Blocked before any thread exists, so every thread inherits the mask and only the waiter
  // below takes the stop signals, outside signal-handler context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto backend = Backend::create(*options);
  if (!backend) {
    std::fprintf(stderr, "cairnlight-devserver: %s\n", backend.error().c_str());
    return 1;
  }

  httplib::Server server;
  (*backend)->install(server);
  int port = options->port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options->host)) > 0
                         : server.bind_to_port(options->host, port);
  if (!bound) {
    std::fprintf(stderr, "cairnlight-devserver: cannot listen on %s port %d\n",
                 options->host.c_str(), options->port);
    return 1;
  }

  std::atomic<bool> signalled{false};
  std::atomic<bool> listen_ended{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (listen_ended) return;
    signalled = true;
    (*backend)->abort_downloads();
    // stop() does nothing until the accept loop runs, and a signal can come before that.
    while (!server.is_running() && !listen_ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
  });

  bool ipv6 = options->host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d\n", ipv6 ? "[" : "", options->host.c_str(),
              ipv6 ? "]" : "", port);
  std::fflush(stdout);

  bool clean = server.listen_after_bind();
  listen_ended = true;
  if (!signalled) {
    // The server ended by itself: wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return clean || signalled ? 0 : 1;
}
