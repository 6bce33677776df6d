#include <csignal>

#include <gtest/gtest.h>

#include "cli/progress.hpp"
#include "platform/terminal.hpp"

namespace cairnlight::cli {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ProgressText, Figures) {
  struct Case {
    std::uint64_t downloaded, total;
    double speed;
    std::string expected;
  };
  const Case cases[] = {
      {0, 100 * kMiB, 0.0, "0 B / 100.0 MiB  0%  -- B/s  --:-- left"},
      {10 * kMiB, 100 * kMiB, 5.0 * kMiB, "10.0 MiB / 100.0 MiB  10%  5.0 MiB/s  0:18 left"},
      {100 * kMiB, 100 * kMiB, 25.0 * kMiB, "100.0 MiB / 100.0 MiB  100%  25.0 MiB/s  0:00 left"},
      // More than declared: never above 100 %.
      {101 * kMiB, 100 * kMiB, 25.25 * kMiB, "101.0 MiB / 100.0 MiB  100%  25.2 MiB/s  0:00 left"},
      {1023, 3 * 1024 * kMiB, 1023, "1023 B / 3.0 GiB  0%  1023 B/s  --:-- left"},
      {kMiB, 3601 * kMiB, 1.0 * kMiB, "1.0 MiB / 3.5 GiB  0%  1.0 MiB/s  1:00:00 left"},
      // No declared length: no share, no time left.
      {1536, 0, 1536, "1.5 KiB  1.5 KiB/s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_figures(c.downloaded, c.total, c.speed), c.expected) << c.expected;
  EXPECT_EQ(format_size(1024 * 1024 - 1), "1.0 MiB");
}

TEST(ProgressText, BarFitsTheTerminal) {
  const double speed = 5.0 * kMiB;
  std::string figures = progress_figures(50 * kMiB, 100 * kMiB, speed);
  std::string wide = progress_bar_line(50 * kMiB, 100 * kMiB, speed, 200);
  EXPECT_EQ(wide, "[" + std::string(20, '#') + std::string(20, '.') + "]  " + figures);
  std::string narrow = progress_bar_line(50 * kMiB, 100 * kMiB, speed, figures.size() + 17);
  EXPECT_EQ(narrow, "[" + std::string(6, '#') + std::string(6, '.') + "]  " + figures);
  EXPECT_LT(narrow.size(), figures.size() + 17);
  EXPECT_EQ(progress_bar_line(50 * kMiB, 100 * kMiB, speed, 20), figures) << "no room for a bar";
  EXPECT_EQ(progress_bar_line(50 * kMiB, 0, speed, 200), progress_figures(50 * kMiB, 0, speed));
}

// The speed and the time left are those of the last seconds: a fast start, a stall, or figures
// counted on from an earlier stage do not linger in them.
TEST(ProgressText, SpeedIsOfTheLastSeconds) {
  using Clock = SpeedWindow::Clock;
  const Clock::time_point start{};
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  SpeedWindow window;
  window.add(40 * kMiB, at(0));  // counted on from an earlier stage
  EXPECT_EQ(window.speed(), 0) << "one report says nothing yet";
  window.add(41 * kMiB, at(400));
  EXPECT_EQ(window.speed(), 0) << "under half a second says nothing yet";
  std::uint64_t downloaded = 41 * kMiB;
  for (int ms = 500; ms <= 10000; ms += 100) window.add(downloaded += kMiB, at(ms));
  EXPECT_NEAR(window.speed(), 10.0 * kMiB, 0.01 * kMiB);
  // The link slows to 1 MiB/s: after one window, only that shows.
  for (int ms = 10125; ms <= 16000; ms += 125) window.add(downloaded += kMiB / 8, at(ms));
  EXPECT_EQ(window.speed(), 1.0 * kMiB);
  const std::string figures = progress_figures(downloaded, downloaded + 30 * kMiB, window.speed());
  EXPECT_TRUE(figures.ends_with("  1.0 MiB/s  0:30 left")) << figures;
}

class ProgressDisplayTest : public ::testing::Test {
 protected:
  using Clock = ProgressDisplay::Clock;
  Clock::time_point start{};
  std::string out;
  ProgressDisplay::Write write = [this](std::string_view text) { out += text; };
  static Clock::time_point at(Clock::time_point start, int ms) {
    return start + std::chrono::milliseconds(ms);
  }
};

TEST_F(ProgressDisplayTest, TerminalRedrawsOneLineAndKeepsTheLastState) {
  ProgressDisplay display(true, 200, write, start);
  display.update(1 * kMiB, 10 * kMiB, at(start, 1000));
  display.update(2 * kMiB, 10 * kMiB, at(start, 1050));  // too soon: held back
  display.update(3 * kMiB, 10 * kMiB, at(start, 1060));  // too soon: held back
  EXPECT_EQ(out, "\r" + progress_bar_line(kMiB, 10 * kMiB, 0, 200));
  out.clear();
  display.finish();  // draws the held-back state, then ends the line
  EXPECT_EQ(out, "\r" + progress_bar_line(3 * kMiB, 10 * kMiB, 0, 200) + "\n");
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(ProgressDisplayTest, TerminalAlwaysDrawsCompletionAndBlanksLeftovers) {
  ProgressDisplay display(true, 200, write, start);
  display.update(10 * kMiB, 0, at(start, 1000));
  std::string first = out;
  out.clear();
  display.update(10 * kMiB + 1, 0, at(start, 1001));      // held back
  display.update(11 * kMiB, 11 * kMiB, at(start, 1002));  // complete: drawn at once
  std::string line = progress_bar_line(11 * kMiB, 11 * kMiB, 0, 200);
  ASSERT_EQ(out.substr(0, line.size() + 1), "\r" + line);
  EXPECT_EQ(out.size(), std::max(line.size(), first.size() - 1) + 1) << out;
}

// A narrowed terminal gets lines that fit it, blanking no further than its width, so no redraw
// wraps onto a new line; a widened one gets the wider bar.
TEST_F(ProgressDisplayTest, AWidthChangeRedrawsToFitWithoutWrapping) {
  ProgressDisplay display(true, 200, write, start);
  display.update(1 * kMiB, 10 * kMiB, at(start, 1000));
  const std::size_t wide = out.size() - 1;
  // Reports 0.2 s apart: too short a span for a speed.
  const std::size_t narrow = progress_figures(2 * kMiB, 10 * kMiB, 0).size() + 17;
  ASSERT_LT(narrow, wide);
  struct Step {
    std::size_t columns;
    int ms;
    std::uint64_t downloaded;
    std::string expected;  // after "\r"
  };
  const std::string narrow_line = progress_bar_line(2 * kMiB, 10 * kMiB, 0, narrow);
  const std::string figures = progress_figures(3 * kMiB, 10 * kMiB, 0);
  const Step steps[] = {
      {narrow, 1200, 2 * kMiB, narrow_line + std::string(narrow - 1 - narrow_line.size(), ' ')},
      // Narrower than the figures: cut to fit.
      {20, 1400, 3 * kMiB, figures.substr(0, 19)},
      // 3 MiB in 0.6 s since the first report.
      {200, 1600, 4 * kMiB, progress_bar_line(4 * kMiB, 10 * kMiB, 3.0 * kMiB / 0.6, 200)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.columns);
    out.clear();
    display.resize(step.columns);
    display.update(step.downloaded, 10 * kMiB, at(start, step.ms));
    EXPECT_EQ(out, "\r" + step.expected);
    EXPECT_LT(out.size() - 1, step.columns);
  }
}

TEST(TerminalResizeWatch, NotesEachChangeOnce) {
  platform::TerminalResizeWatch resizes;
  EXPECT_FALSE(resizes.changed());
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  EXPECT_TRUE(resizes.changed());
  EXPECT_FALSE(resizes.changed());
}

TEST_F(ProgressDisplayTest, WithoutTerminalPlainLinesAtMostOnceASecond) {
  ProgressDisplay display(false, 0, write, start);
  for (int ms = 0; ms <= 3500; ms += 100)
    display.update(std::uint64_t(ms) * 1024, 0, at(start, ms));
  display.finish();
  const double speed = 1000 * 1024;
  EXPECT_EQ(out, "downloaded " + progress_figures(1000 * 1024, 0, speed) + "\n" + "downloaded " +
                     progress_figures(2000 * 1024, 0, speed) + "\n" + "downloaded " +
                     progress_figures(3000 * 1024, 0, speed) + "\n");
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace cairnlight::cli
