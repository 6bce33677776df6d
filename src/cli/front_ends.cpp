/*
 * Draws download events as progress on standard error under one mutex, and keeps the latest byte
 * count, which finish hands back for the closing report.
 */
#include "cli/front_ends.hpp"

#include <cstdio>

#include <unistd.h>

#include "cli/output.hpp"

namespace cairnlight::cli {

namespace {

std::size_t terminal_columns() {
  return platform::terminal_columns(STDERR_FILENO).value_or(80);
}

}  // namespace

ProgressFrontEnd::ProgressFrontEnd()
    : display_(
          platform::is_terminal(STDERR_FILENO), terminal_columns(),
          [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
          },
          ProgressDisplay::Clock::now()) {}

void ProgressFrontEnd::emit(std::string_view event, const Json& payload) const {
  if (event != "download-progress" || !payload.is_object()) return;
  auto downloaded = payload.value("downloaded", std::uint64_t(0));
  auto total = payload.value("total", std::uint64_t(0));
  std::lock_guard lock(mutex_);
  // Stored before the unpacking check, so finish still reports the newest count from events that
  // no longer draw.
  bytes_ = downloaded;
  if (unpacking_) return;
  if (resizes_.changed()) display_.resize(terminal_columns());
  display_.update(downloaded, total, ProgressDisplay::Clock::now());
  // The archive is whole: the unpacking that follows takes a while and shows no figures.
  if (total != 0 && downloaded >= total) {
    display_.finish();
    unpacking_ = true;
    say("Unpacking...");
  }
}

std::uint64_t ProgressFrontEnd::finish() const {
  std::lock_guard lock(mutex_);
  // After a completed download this writes nothing more: the earlier finish in emit already ended
  // the line and cleared the drawn flag.
  display_.finish();
  return bytes_;
}

}  // namespace cairnlight::cli
