// Diagnostic lines on standard error: "{:>8.0} ms [tag] text", timed from the process's first clock read.
// Any thread may write; a line is formatted first and written in one call so lines never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kv {

// Milliseconds since the start instant; the first call anywhere sets that instant (main calls it first).
double ms_since_start();

// Milliseconds from `t` to now on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Writes "{ms:>8.0} ms [tag] text\n" to standard error; a failed write is ignored.
// Tag and text pass through log_safe, so a path or page text cannot forge a line.
void log_line(std::string_view tag, std::string_view text);

// The line for a given clock reading, as log_line writes it.
std::string log_format_line(double ms, std::string_view tag, std::string_view text);

// Invalid UTF-8 becomes U+FFFD; CR, LF, TAB and every other C0/C1 control and DEL become visible escapes.
std::string log_safe(std::string_view text);

}  // namespace kv
