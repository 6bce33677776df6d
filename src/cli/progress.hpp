// Download progress for the terminal: a bar redrawn on one line when standard error is a
// terminal, plain lines at most once a second when it is a file or a pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cairnlight::cli {

// "512 B", "1.5 KiB", "12.3 MiB", "1.0 GiB".
std::string format_size(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03"; "--:--" when unknown (negative or not finite).
std::string format_duration(double seconds);

// The figures of one moment of a download receiving `speed` bytes a second (0: not known yet):
// "12.3 MiB / 100.0 MiB  12%  4.5 MiB/s  0:19 left", or "12.3 MiB  4.5 MiB/s" when the total is
// unknown (0).
std::string progress_figures(std::uint64_t downloaded, std::uint64_t total, double speed);

// The terminal line: a bar before the figures when the total is known and `columns` leave room
// for one; never wider than `columns` unless the figures alone are.
std::string progress_bar_line(std::uint64_t downloaded, std::uint64_t total, double speed,
                              std::size_t columns);

// The speed over the last few seconds of progress reports: what the link gives now, not an
// average since the start (which a slow start, a pause or figures counted on from an earlier
// stage would skew). 0 until the reports span half a second.
class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  void add(std::uint64_t downloaded, Clock::time_point now);
  double speed() const;

  static constexpr auto kWindow = std::chrono::seconds(5);

 private:
  struct Sample {
    std::uint64_t downloaded;
    Clock::time_point when;
  };
  std::deque<Sample> samples_;
};

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(std::string_view)>;

  // `columns` is the terminal's width (ignored without a terminal). A line is never drawn as wide
  // as the terminal: the cursor after it would wrap, and the next "\r" would start a new line.
  // The speed shown is that of the last seconds of updates.
  ProgressDisplay(bool terminal, std::size_t columns, Write write, Clock::time_point start);

  void update(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now);
  // The terminal is now `columns` wide: the next redraw fits it.
  void resize(std::size_t columns);
  // Ends the line the bar was drawn on, so that what follows starts on a fresh one.
  void finish();

 private:
  struct Pending {
    std::uint64_t downloaded;
    std::uint64_t total;
    Clock::time_point when;
  };
  void draw(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now);

  static constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
  static constexpr auto kLineInterval = std::chrono::seconds(1);

  bool terminal_;
  std::size_t columns_;
  Write write_;
  Clock::time_point last_{};
  SpeedWindow speed_;
  bool drawn_ = false;
  std::size_t last_width_ = 0;
  std::optional<Pending> pending_;
};

}  // namespace cairnlight::cli
