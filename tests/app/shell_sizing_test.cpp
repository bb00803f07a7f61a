/*
 * Checks how the window size comes from the monitor's work area. Physical pixels are divided by
 * the scale to get logical units, and the window takes 85 % of each axis, subject to a lower and
 * an upper bound. A log line reports both sizes rounded to whole numbers.
 */
#include <gtest/gtest.h>

#include "app/shell/sizing.h"

namespace kv::app {
namespace {

struct SizeCase {
  double phys_w, phys_h, scale;
  double want_w, want_h;
  const char* line;
};

TEST(ShellSizing, WindowFollowsWorkArea) {
  // In the scale 1.5 case the work area is 2560/1.5 = 1706.67 by 1392/1.5 = 928, and 85 % gives
  // 1450.67 by 788.8, logged as 1451x789. The 3840x2100 case shows the cap: 85 % would be
  // 3264x1785, but the window is 2400x1500.
  const SizeCase cases[] = {
      {1920, 1040, 1.0, 1632, 884, "work area 1920x1040 (scale 1.00) -> window 1632x884 logical"},
      {2560, 1392, 1.5, 2560 / 1.5 * 0.85, 788.8,
       "work area 1707x928 (scale 1.50) -> window 1451x789 logical"},
      {3840, 2100, 1.0, 2400, 1500, "work area 3840x2100 (scale 1.00) -> window 2400x1500 logical"},
      // Width raised to the lower bound, height stays at 85 %.
      {1024, 728, 1.0, 960, 618.8, "work area 1024x728 (scale 1.00) -> window 960x619 logical"},
      // Shorter than the lower bound on both axes: the whole work area.
      {900, 560, 1.0, 900, 560, "work area 900x560 (scale 1.00) -> window 900x560 logical"},
      {1800, 1120, 2.0, 900, 560, "work area 900x560 (scale 2.00) -> window 900x560 logical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto work = logical_work_area(c.phys_w, c.phys_h, c.scale);
    auto win = window_size_for(work);
    EXPECT_NEAR(win.width, c.want_w, 1e-9);
    EXPECT_NEAR(win.height, c.want_h, 1e-9);
    EXPECT_EQ(window_size_text(work, c.scale, win), c.line);
  }
}

TEST(ShellSizing, NoRoundingOfTheFraction) {
  // The computed size keeps the fraction; only the log line rounds.
  auto win = window_size_for({1706.6666666666667, 928});
  EXPECT_DOUBLE_EQ(win.width, 1706.6666666666667 * 0.85);
  EXPECT_DOUBLE_EQ(win.height, 928 * 0.85);
}

}  // namespace
}  // namespace kv::app
