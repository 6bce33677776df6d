#include "platform/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace cairnlight::platform {

namespace {

constexpr std::size_t kMaxPassword = 64 * 1024;

// What the signal handlers need, set only while echo is off.
termios g_saved_mode;
termios g_silent_mode;
volatile sig_atomic_t g_silenced = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void on_signal(int signal_number);

void install_handler(int signal_number, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, previous);
}

// Async-signal-safe only: gives the terminal back its echo, then lets the signal take its
// default course. A stop comes back here once the process is continued, so echo is turned off
// again and the read goes on.
void on_signal(int signal_number) {
  int saved_errno = errno;
  if (g_silenced) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  ::raise(signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  // Only a stop returns here.
  install_handler(signal_number, nullptr);
  if (g_silenced) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_silent_mode);
  errno = saved_errno;
}

// Echo off for as long as it lives.
class SilentTerminal {
 public:
  SilentTerminal() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
    g_silent_mode = g_saved_mode;
    // The line break is not echoed either: read_password writes it on the prompt's own stream
    // once the line is read, so the next prompt or message starts on a line of its own whatever
    // the terminal does with ECHONL.
    g_silent_mode.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      install_handler(kEndingSignals[i], &previous_[i]);
    g_silenced = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &g_silent_mode) == 0;
  }
  ~SilentTerminal() {
    // Without a flush: a line typed ahead (the answer to a second prompt) stays to be read.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    g_silenced = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

// One line from standard input, byte by byte so that nothing after it is consumed. Nothing when
// the input ends before any byte.
std::expected<std::optional<std::string>, std::string> read_line() {
  std::string line;
  bool any = false;
  while (true) {
    char byte;
    ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read the password: " + last_system_error_text());
    }
    if (got == 0) break;
    any = true;
    if (byte == '\n') break;
    if (line.size() >= kMaxPassword) return std::unexpected("the password is too long");
    line.push_back(byte);
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// Set by the SIGWINCH handler; lock-free, so a signal handler may touch it.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_resize(int) {
  g_resized.store(true, std::memory_order_relaxed);
}

}  // namespace

bool is_terminal(int fd) {
  return ::isatty(fd) != 0;
}

std::optional<std::size_t> terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

TerminalResizeWatch::TerminalResizeWatch() {
  g_resized.store(false);
  struct sigaction action {};
  action.sa_handler = on_resize;
  // Reads and writes in progress carry on.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, &previous_);
}

TerminalResizeWatch::~TerminalResizeWatch() {
  ::sigaction(SIGWINCH, &previous_, nullptr);
}

bool TerminalResizeWatch::changed() {
  return g_resized.exchange(false);
}

std::expected<std::string, std::string> read_password(std::string_view prompt) {
  if (::isatty(STDIN_FILENO)) {
    std::expected<std::optional<std::string>, std::string> line;
    {
      // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed.
      SilentTerminal silent;
      std::fwrite(prompt.data(), 1, prompt.size(), stderr);
      std::fflush(stderr);
      line = read_line();
    }
    // The Enter that ended the line was not echoed: the cursor is still after the prompt.
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected("no password given");
    return std::move(**line);
  }
  auto line = read_line();
  if (!line) return std::unexpected(line.error());
  if (!*line)
    return std::unexpected(
        "no password given: standard input is not a terminal and holds no line to read it from");
  std::string password = std::move(**line);
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

}  // namespace cairnlight::platform
