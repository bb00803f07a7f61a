// The main window's size rule: 85 % of the monitor's logical work area, kept within fixed bounds.
// Pure, so the rule is tested without a display.
#pragma once

#include <string>

namespace kv::app {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

inline constexpr LogicalSize window_initial_size{1600, 1000};
inline constexpr LogicalSize window_min_size{960, 600};
inline constexpr LogicalSize window_max_size{2400, 1500};
inline constexpr double window_fraction = 0.85;

// Work area in logical pixels -> window size in logical pixels (no rounding).
LogicalSize window_size_for(LogicalSize work_area);

// Logical work area from a physical one and the monitor's scale (physical pixels per logical pixel).
LogicalSize logical_work_area(double physical_width, double physical_height, double scale);

// The "[window]" diagnostic line's text after the tag.
std::string window_size_text(LogicalSize work_area, double scale, LogicalSize window);

}  // namespace kv::app
