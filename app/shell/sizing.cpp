/*
 * Computes the main window's logical size from a monitor's work area axis by axis, converts a
 * physical work area to logical pixels, and formats the diagnostic line that reports both.
 */
#include "app/shell/sizing.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::app {

namespace {
// 85 % of the length, raised to the minimum but never past the length itself, then capped: 1920
// gives max(960, 1632) = 1632, 800 gives max(800, 680) = 800, and 3840 gives 3264, capped to 2400.
double fit_axis(double l, double lo, double hi) {
  return std::min(hi, std::max(std::min(l, lo), window_fraction * l));
}
}  // namespace

LogicalSize window_size_for(LogicalSize work_area) {
  return {fit_axis(work_area.width, window_min_size.width, window_max_size.width),
          fit_axis(work_area.height, window_min_size.height, window_max_size.height)};
}

LogicalSize logical_work_area(double physical_width, double physical_height, double scale) {
  return {physical_width / scale, physical_height / scale};
}

std::string window_size_text(LogicalSize work_area, double scale, LogicalSize window) {
  return fmt::format("work area {:.0f}x{:.0f} (scale {:.2f}) -> window {:.0f}x{:.0f} logical",
                     work_area.width, work_area.height, scale, window.width, window.height);
}

}  // namespace kv::app
