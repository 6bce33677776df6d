/*
 * Starts a program through two forks and learns over a close-on-exec pipe whether it really began.
 * The caller forks an intermediate, which forks the program and exits; the caller reaps the
 * intermediate and then reads the pipe. A failed chdir, exec or second fork writes its errno
 * there, while a successful exec closes the last write end, so the read sees end-of-file.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.hpp"

extern char** environ;

namespace cairnlight::platform {

namespace {

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void exec_detached(const char* executable, const char* working_dir, int status_fd) {
  // Nothing of the caller's but the standard streams reaches the program. The status pipe is
  // close-on-exec already, so a successful exec closes it and the caller reads end-of-file.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback when close_range fails: marks descriptors one by one up to the soft limit, so a
    // limit of 1024 covers 3 to 1023.
    rlimit limit{};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Ignored signals and the signal mask survive exec, so both are reset here or the program would
  // inherit them.
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    ::sigaction(signal_number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::chdir(working_dir) == 0) {
    char* const argv[] = {const_cast<char*>(executable), nullptr};
    ::execve(executable, argv, environ);
  }
  int error = errno;
  [[maybe_unused]] auto written = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                const std::filesystem::path& working_dir) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(last_system_error_text());

  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(system_error_text(error));
  }
  if (intermediate == 0) {
    ::close(status_pipe[0]);
    pid_t program = ::fork();
    if (program == 0) exec_detached(executable.c_str(), working_dir.c_str(), status_pipe[1]);
    if (program < 0) {
      int error = errno;
      [[maybe_unused]] auto written = ::write(status_pipe[1], &error, sizeof error);
    }
    ::_exit(0);
  }

  ::close(status_pipe[1]);
  // Reaps the intermediate so that it does not stay a zombie; a signal only restarts the wait.
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // A full int is the errno of a failed step; 0 bytes means the exec went through.
  if (got == static_cast<ssize_t>(sizeof child_error))
    return std::unexpected(system_error_text(child_error));
  return {};
}

}  // namespace cairnlight::platform
