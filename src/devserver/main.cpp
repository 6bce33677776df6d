// cairnlight-devserver: the reference game backend that the launcher signs in to, asks for the
// latest version and downloads the build from; also the tool that stages accounts and builds.
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "accounts.hpp"
#include "backend.hpp"
#include "builds.hpp"
#include "cairnlight/version.hpp"
#include "client_address.hpp"
#include "connection_gate.hpp"
#include "options.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/net.hpp"
#include "platform/socket_io.hpp"
#include "platform/terminal.hpp"
#include "statements.hpp"

using namespace cairnlight::devserver;
namespace platform = cairnlight::platform;

namespace {

// Workers only ever run requests that arrived whole (connection_gate.hpp), so slow or silent
// clients hold none of them.
constexpr std::size_t kWorkers = 64;
// Descriptors beside the connections: the listener, the poll set, files being served.
constexpr std::uint64_t kSpareFiles = 256;
// How long requests in flight may take to end after SIGTERM or SIGINT.
constexpr auto kStopGrace = std::chrono::seconds(5);

int fail(const std::string& message) {
  std::fprintf(stderr, "cairnlight-devserver: %s\n", message.c_str());
  return 1;
}

int add_user(const AddUserOptions& options) {
  if (auto ok = check_account_name(options.name); !ok) return fail(ok.error());
  auto password = platform::read_password("Password: ");
  if (!password) return fail(password.error());
  // On a terminal nothing shows what was typed, so a typing error is caught by asking again.
  if (platform::is_terminal(STDIN_FILENO)) {
    auto again = platform::read_password("Password again: ");
    bool same = again && *again == *password;
    if (again) sodium_memzero(again->data(), again->size());
    if (!same) {
      sodium_memzero(password->data(), password->size());
      return fail(again ? "the passwords differ" : again.error());
    }
  }
  if (password->empty()) return fail("the password must not be empty");
  if (!is_utf8(*password)) {
    sodium_memzero(password->data(), password->size());
    return fail("the password must be UTF-8 text");
  }
  auto hash = hash_password(*password);
  if (!hash) return fail(hash.error());
  auto store = open_accounts(options.accounts, /*file_required=*/false);
  if (!store) return fail(store.error());
  // A new credential generation: tokens issued under the old password stop.
  if (auto saved = (*store)->put_account(options.name, *hash); !saved) return fail(saved.error());
  std::printf("account %s saved in %s\n", options.name.c_str(), (*store)->name().c_str());
  return 0;
}

int list_users(const ListUsersOptions& options) {
  auto store = open_accounts(options.accounts, /*file_required=*/false);
  if (!store) return fail(store.error());
  auto names = (*store)->account_names();
  if (!names) return fail(names.error());
  for (const auto& name : *names) std::printf("%s\n", name.c_str());
  return 0;
}

int remove_user(const RemoveUserOptions& options) {
  auto store = open_accounts(options.accounts, /*file_required=*/false);
  if (!store) return fail(store.error());
  auto removed = (*store)->remove_account(options.name);
  if (!removed) return fail(removed.error());
  if (!*removed) return fail("no account " + options.name + " in " + (*store)->name());
  std::printf("account %s removed from %s\n", options.name.c_str(), (*store)->name().c_str());
  return 0;
}

int list_builds(const ListBuildsOptions& options) {
  auto builds = cairnlight::devserver::list_builds(options.builds_dir);
  if (!builds) return fail(builds.error());
  auto latest = read_latest_version(options.builds_dir);
  for (const auto& build : *builds) {
    bool is_latest = latest && *latest == build.version;
    std::printf("%s\t%llu bytes\tsha-256 %s%s\n", build.version.c_str(),
                static_cast<unsigned long long>(build.size), build.sha256_hex.c_str(),
                is_latest ? "\tlatest" : "");
  }
  return 0;
}

int rollback(const RollbackOptions& options) {
  std::optional<SignedBuild> signed_build;
  if (options.signing_key_path) {
    auto key = load_signing_key(*options.signing_key_path);
    if (!key) return fail(key.error());
    auto resigned = resign_build(options.builds_dir, options.version, *key);
    if (!resigned) return fail(resigned.error());
    signed_build = std::move(*resigned);
  }
  if (auto done = rollback_latest(options.builds_dir, options.version); !done) {
    return fail(done.error());
  }
  if (signed_build) {
    std::printf("%s is now the latest version, signed as sequence %llu\n", options.version.c_str(),
                static_cast<unsigned long long>(signed_build->sequence));
    return 0;
  }
  std::printf("%s is now the latest version\n", options.version.c_str());
  if (auto statement = read_published_statement(options.builds_dir, options.version);
      statement && *statement) {
    std::fprintf(stderr,
                 "cairnlight-devserver: note: its statement keeps sequence %llu; launchers that "
                 "installed a later signed build refuse it until it is rolled back with "
                 "--signing-key\n",
                 static_cast<unsigned long long>((*statement)->sequence));
  }
  return 0;
}

int prune(const PruneOptions& options) {
  auto report = prune_builds(options.builds_dir, options.keep);
  if (!report) return fail(report.error());
  for (const auto& version : report->removed) std::printf("removed version %s\n", version.c_str());
  std::printf("removed %llu chunks (%llu bytes); kept %zu version(s)\n",
              static_cast<unsigned long long>(report->chunks_removed),
              static_cast<unsigned long long>(report->bytes_removed), report->kept.size());
  return 0;
}

int publish(const PublishOptions& options) {
  // Before the workers start: a publish of 1 GiB took about 18,000 page faults otherwise.
  platform::prepare_heap();
  std::optional<cairnlight::chunks::SigningKey> key;
  if (options.signing_key_path) {
    auto loaded = load_signing_key(*options.signing_key_path);
    if (!loaded) return fail(loaded.error());
    key = std::move(*loaded);
  }
  auto published = publish_build(options.builds_dir, options.version, options.archive_path,
                                 key ? &*key : nullptr);
  if (!published) return fail(published.error());
  std::printf("published %s (%llu bytes, sha-256 %s", published->version.c_str(),
              static_cast<unsigned long long>(published->size), published->sha256_hex.c_str());
  if (published->sequence != 0)
    std::printf(", signed as sequence %llu", static_cast<unsigned long long>(published->sequence));
  std::printf("); it is now the latest version\n");
  return 0;
}

int keygen(const KeygenOptions& options) {
  auto key = write_key_pair(options.out_path);
  if (!key) return fail(key.error());
  std::printf("secret key in %s (keep it offline); public key %s in %s.pub:\n%s\n",
              options.out_path.c_str(),
              cairnlight::chunks::key_id_hex(cairnlight::chunks::key_id(*key)).c_str(),
              options.out_path.c_str(), cairnlight::chunks::public_key_text(*key).c_str());
  return 0;
}

int serve(ServeOptions& options) {
  // Blocked before any thread exists, so every thread inherits the mask and only the waiter
  // below takes the stop signals, outside signal-handler context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto backend = Backend::create(options);
  if (!backend) return fail(backend.error());

  ConnectionLimits limits;
  limits.workers = kWorkers;
  limits.max_connections = options.max_connections;
  limits.max_per_address = options.max_connections_per_address;
  limits.log = log_line;
  // A trusted proxy carries every player's connections: the per-address cap would cap them all.
  if (auto proxies = TrustedProxies::parse(options.trusted_proxies); proxies && !proxies->empty())
    limits.uncapped = [proxies = *proxies](const std::string& address) {
      return proxies.contains(address);
    };
  // Every connection is a descriptor: the cap must fit the process's limit, raised if it can be.
  const std::uint64_t open_files =
      platform::raise_open_files_limit(limits.max_connections + kSpareFiles);
  if (open_files < limits.max_connections + kSpareFiles) {
    if (open_files < 2 * kSpareFiles) {
      return fail("the limit on open files (" + std::to_string(open_files) +
                  ") is too low to serve; raise it (ulimit -n) or lower --max-connections");
    }
    limits.max_connections = static_cast<std::size_t>(open_files - kSpareFiles);
    log_line("at most " + std::to_string(limits.max_connections) +
             " connections: the limit on open files is " + std::to_string(open_files));
  }
  GatedServer server(std::move(limits));
  // SO_REUSEADDR lets a restart bind while the last run's connections sit in TIME-WAIT;
  // httplib's default (SO_REUSEPORT) would also let a second server share the port.
  server.set_socket_options([](int fd) { platform::reuse_address(fd); });
  (*backend)->install(server);
  int port = options.port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                         : server.bind_to_port(options.host, port);
  if (!bound) {
    auto why = platform::tcp_bind_problem(options.host, options.port);
    return fail("cannot listen on " + options.host + " port " + std::to_string(options.port) +
                ": " + why.value_or("unknown error"));
  }
  server.widen_accept_queue();

  std::atomic<bool> signalled{false};
  std::atomic<bool> listen_ended{false};
  std::mutex ended_mutex;
  std::condition_variable ended;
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
    // Stopping waits for every worker; one stuck in a system call (a slow disk, a client that
    // never reads) must not keep the server alive after it was told to stop.
    std::unique_lock lock(ended_mutex);
    if (!ended.wait_for(lock, kStopGrace, [&] { return listen_ended.load(); })) {
      std::fputs("cairnlight-devserver: requests still running after the stop signal; exiting\n",
                 stderr);
      std::fflush(stderr);
      std::_Exit(0);
    }
  });

  bool ipv6 = options.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d\n", ipv6 ? "[" : "", options.host.c_str(),
              ipv6 ? "]" : "", port);
  std::fflush(stdout);

  bool clean = server.listen_after_bind();
  server.finish();
  {
    std::lock_guard lock(ended_mutex);
    listen_ended = true;
  }
  ended.notify_all();
  if (!signalled) {
    // The server ended by itself: wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return clean || signalled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Alone, --version asks for the program's version; with other flags it is the one-account
  // form's build version.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("cairnlight-devserver %s\n", cairnlight::kVersion);
    return 0;
  }
  if (wants_help(args)) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  auto command = parse_command(args);
  if (!command) {
    std::fprintf(stderr, "cairnlight-devserver: %s (--help lists the options)\n",
                 command.error().c_str());
    return 2;
  }
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  if (auto* o = std::get_if<AddUserOptions>(&*command)) return add_user(*o);
  if (auto* o = std::get_if<PublishOptions>(&*command)) return publish(*o);
  if (auto* o = std::get_if<ListUsersOptions>(&*command)) return list_users(*o);
  if (auto* o = std::get_if<RemoveUserOptions>(&*command)) return remove_user(*o);
  if (auto* o = std::get_if<ListBuildsOptions>(&*command)) return list_builds(*o);
  if (auto* o = std::get_if<RollbackOptions>(&*command)) return rollback(*o);
  if (auto* o = std::get_if<PruneOptions>(&*command)) return prune(*o);
  if (auto* o = std::get_if<KeygenOptions>(&*command)) return keygen(*o);
  return serve(std::get<ServeOptions>(*command));
}
