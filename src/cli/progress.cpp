#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cairnlight::cli {

namespace {

std::string printf_string(const char* format, double value, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, format, value, unit);
  return text;
}

double seconds_between(SpeedWindow::Clock::time_point from, SpeedWindow::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = double(bytes) / 1024;
  std::size_t unit = 0;
  // Rounding to one decimal must not show "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return printf_string("%.1f %s", value, kUnits[unit]);
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 99.0 * 3600) return "--:--";
  auto whole = static_cast<unsigned long>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  return text;
}

void SpeedWindow::add(std::uint64_t downloaded, Clock::time_point now) {
  // A count that went back (a new stage counting anew) starts the window over.
  if (!samples_.empty() && downloaded < samples_.back().downloaded) samples_.clear();
  samples_.push_back({downloaded, now});
  // The oldest sample kept is the last one at least a window old: the speed spans the window.
  while (samples_.size() > 2 && now - samples_[1].when >= kWindow) samples_.pop_front();
}

double SpeedWindow::speed() const {
  if (samples_.size() < 2) return 0;
  const double seconds = seconds_between(samples_.front().when, samples_.back().when);
  if (seconds < 0.5) return 0;
  return double(samples_.back().downloaded - samples_.front().downloaded) / seconds;
}

std::string progress_figures(std::uint64_t downloaded, std::uint64_t total, double speed) {
  if (!std::isfinite(speed) || speed < 1) speed = 0;
  std::string speed_text = speed > 0 ? format_size(std::uint64_t(speed)) + "/s" : "-- B/s";
  if (total == 0) return format_size(downloaded) + "  " + speed_text;
  unsigned percent = downloaded >= total ? 100 : unsigned(double(downloaded) * 100 / double(total));
  double left = downloaded >= total ? 0 : speed > 0 ? double(total - downloaded) / speed : -1;
  return format_size(downloaded) + " / " + format_size(total) + "  " + std::to_string(percent) +
         "%  " + speed_text + "  " + format_duration(left) + " left";
}

std::string progress_bar_line(std::uint64_t downloaded, std::uint64_t total, double speed,
                              std::size_t columns) {
  constexpr std::size_t kMinBar = 10;
  constexpr std::size_t kMaxBar = 40;
  std::string figures = progress_figures(downloaded, total, speed);
  // Brackets and two spaces around the bar; one column spare so the cursor never wraps.
  std::size_t frame = figures.size() + 4 + 1;
  if (total == 0 || columns < frame + kMinBar) return figures;
  std::size_t width = std::min(kMaxBar, columns - frame);
  std::size_t filled =
      downloaded >= total ? width : std::size_t(double(downloaded) * double(width) / double(total));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]  " + figures;
}

ProgressDisplay::ProgressDisplay(bool terminal, std::size_t columns, Write write,
                                 Clock::time_point start)
    : terminal_(terminal), columns_(columns), write_(std::move(write)), last_(start) {}

void ProgressDisplay::update(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now) {
  bool complete = total != 0 && downloaded >= total;
  speed_.add(downloaded, now);
  if (!terminal_) {
    if (now - last_ < kLineInterval) return;
    last_ = now;
    write_("downloaded " + progress_figures(downloaded, total, speed_.speed()) + "\n");
    return;
  }
  if (drawn_ && !complete && now - last_ < kRedrawInterval) {
    pending_ = Pending{downloaded, total, now};
    return;
  }
  draw(downloaded, total, now);
}

void ProgressDisplay::draw(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now) {
  pending_.reset();
  last_ = now;
  std::string line = progress_bar_line(downloaded, total, speed_.speed(), columns_);
  // The figures alone can be wider than a narrow terminal; the line is ASCII.
  const std::size_t fits = std::max<std::size_t>(columns_, 2) - 1;
  if (line.size() > fits) line.resize(fits);
  std::size_t width = line.size();
  // Blank out what is left of a longer earlier line, up to the width: after a narrowing the
  // terminal has cut the rest off already.
  std::size_t blank_to = std::min(last_width_, fits);
  if (width < blank_to) line.append(blank_to - width, ' ');
  last_width_ = width;
  drawn_ = true;
  write_("\r" + line);
}

void ProgressDisplay::resize(std::size_t columns) {
  columns_ = columns;
}

void ProgressDisplay::finish() {
  // The last state was skipped for being too soon after the previous one: it still belongs on
  // the screen.
  if (pending_) draw(pending_->downloaded, pending_->total, pending_->when);
  if (terminal_ && drawn_) write_("\n");
  drawn_ = false;
  last_width_ = 0;
}

}  // namespace cairnlight::cli
