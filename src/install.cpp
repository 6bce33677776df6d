/*
 * Keeps the install folder's small JSON records and starts the game from that folder. The version
 * and session records are each built as a JSON object, dumped to bytes and written whole. A launch
 * makes the executable runnable, forks twice and executes the game in the grandchild. A
 * close-on-exec pipe joins the processes: a step that fails in a child sends its errno back
 * through it, while a successful exec just closes it, so the launcher can return an error that
 * arose elsewhere.
 */
#include "install.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.hpp"

extern char** environ;

namespace cairnlight::install {

std::expected<std::filesystem::path, std::string> game_install_dir(const AppHandle& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::filesystem::path dir = *data_dir / kInstallDirName;
  // Creating the folder here means callers receive a directory they can write into, not merely a
  // name.
  if (auto created = platform::create_directories(dir); !created)
    return std::unexpected(created.error());
  return dir;
}

// A missing file, malformed JSON, a document that is not an object and a version that is not a
// string all give nothing, so a caller cannot tell "never installed" from "damaged record". For
// example, {"version": 3} reads as nothing.
std::optional<std::string> read_installed_version(const std::filesystem::path& install_dir) {
  auto text = platform::read_file(install_dir / kVersionFileName);
  if (!text) return std::nullopt;
  auto document = parse_json_document(*text);
  if (!document || !document->value.is_object()) return std::nullopt;
  auto version = document->value.find("version");
  if (version == document->value.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::expected<void, std::string> write_installed_version(const std::filesystem::path& install_dir,
                                                         const std::string& version) {
  Json record = Json::object();
  record["version"] = version;
  auto bytes = dump_compact(record);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::write_file(install_dir / kVersionFileName, *bytes);
}

std::expected<void, std::string> write_game_session(const std::filesystem::path& install_dir,
                                                    const AuthTokens& tokens) {
  Json session = Json::object();
  session["access"] = tokens.access;
  session["refresh"] = tokens.refresh;
  auto bytes = dump_compact(session);
  if (!bytes) return std::unexpected(bytes.error());
  // Owner-only because the file holds both session tokens.
  return platform::write_file(install_dir / kGameSessionFileName, *bytes,
                              platform::FileAccess::kOwnerOnly);
}

namespace {

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void exec_game(const char* executable, const char* working_dir, int status_fd) {
  // Nothing of the launcher's but the standard streams reaches the game. The status pipe is
  // close-on-exec already, so a successful exec closes it and the launcher reads end-of-file.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that lacks the call or the flag. With a soft limit of 1024 it marks
    // descriptors 3 to 1023; fcntl merely fails on those not open. Marking rather than closing
    // keeps status_fd usable for reporting a failed exec.
    rlimit limit{};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Ignored signals and the blocked-signal mask survive an exec, so without this reset the game
  // would inherit the launcher's.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    ::sigaction(signal_number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::chdir(working_dir) == 0) {
    char* const argv[] = {const_cast<char*>(executable), nullptr};
    ::execve(executable, argv, environ);
  }
  // Reached only when chdir or execve failed; errno still belongs to whichever it was.
  int error = errno;
  [[maybe_unused]] auto written = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// Starts the game through an intermediate process that exits at once, so the game is adopted by
// init: the launcher neither waits for it nor leaves a zombie behind, and the game outlives it.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                const std::filesystem::path& working_dir) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0)
    return std::unexpected(platform::last_system_error_text());

  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    // Saved first, as the close calls may overwrite errno.
    int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(platform::system_error_text(error));
  }
  if (intermediate == 0) {
    ::close(status_pipe[0]);
    pid_t game = ::fork();
    if (game == 0) exec_game(executable.c_str(), working_dir.c_str(), status_pipe[1]);
    if (game < 0) {
      int error = errno;
      [[maybe_unused]] auto written = ::write(status_pipe[1], &error, sizeof error);
    }
    ::_exit(0);
  }

  ::close(status_pipe[1]);
  // The intermediate exits right after its own fork, so this wait is short; it reaps that process
  // and retries when a signal interrupts it.
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // A whole int is an errno from the second fork, chdir or execve. End-of-file gives 0 bytes and
  // means the exec took place, which needs the launcher's own write end closed beforehand.
  if (got == static_cast<ssize_t>(sizeof child_error))
    return std::unexpected(platform::system_error_text(child_error));
  return {};
}

}  // namespace

std::expected<void, std::string> launch_game(const std::filesystem::path& install_dir) {
  const std::filesystem::path executable = install_dir / kGameExecutableName;
  struct stat info;
  if (::stat(executable.c_str(), &info) != 0)
    return std::unexpected("game executable not found at " + executable.string());
  if (::stat(executable.c_str(), &info) != 0)
    return std::unexpected(platform::last_system_error_text());
  // The mask drops the file-type bits and the OR adds execute for all: 0100644 becomes 0755.
  if (::chmod(executable.c_str(), (info.st_mode & 07777) | 0111) != 0)
    return std::unexpected(platform::last_system_error_text());
  return spawn_detached(executable, install_dir);
}

}  // namespace cairnlight::install
