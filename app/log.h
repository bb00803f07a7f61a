// The process clock and the diagnostic line "{:>8.0} ms [tag] text" on standard error.
// Lines are written whole under one lock; control characters in them are escaped so no text can forge a line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kv::app {

// Set by its first reader; main reads it first thing so times count from main.
std::chrono::steady_clock::time_point start_instant();
double ms_since_start();

// "{:>8.0} ms [tag] text\n" for a given clock reading; tag and text pass through log_safe.
std::string log_format_line(double ms, std::string_view tag, std::string_view text);

// A path or name as text: each maximal invalid UTF-8 sequence becomes U+FFFD, the rest is unchanged.
std::string text_lossy(std::string_view bytes);

// Invalid UTF-8 becomes U+FFFD; CR, LF, TAB and every other C0/C1 control and DEL become visible escapes.
std::string log_safe(std::string_view text);

void log_line(std::string_view tag, std::string_view text);

template <class... T>
void log(std::string_view tag, fmt::format_string<T...> format, T&&... args) {
  log_line(tag, fmt::format(format, std::forward<T>(args)...));
}

}  // namespace kv::app
