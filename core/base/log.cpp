/*
 * Formats diagnostic lines and writes them to standard error. ms_since_start measures from a
 * steady-clock instant fixed on first use. log_format_line clamps that reading and passes tag and
 * text through log_safe, which repairs UTF-8 and turns controls into visible escapes. log_line
 * then writes the finished line while holding one process-wide mutex, so lines from different
 * threads never mix.
 */
#include "core/base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <mutex>
#include <string>

#include "core/base/text.h"

namespace kv {

namespace {

using LogClock = std::chrono::steady_clock;

// A function-local static is initialised once, thread-safely, on the first call, and that call
// fixes the start instant.
LogClock::time_point start_instant() {
  static const LogClock::time_point start = LogClock::now();
  return start;
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

double ms_since_start() {
  auto start = start_instant();
  auto now = LogClock::now();
  // Clamps to zero so the result is never negative.
  if (now < start) return 0.0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

std::string log_safe(std::string_view text) {
  std::string clean = lossy_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Any other C0 byte or DEL becomes a two-digit hex escape, e.g. ESC (0x1B) becomes \x1b.
          out += fmt::format("\\x{:02x}", c);
      }
    } else if (c == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls (NEL among them)
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(clean[i + 1]));
      ++i;
    } else {
      out += clean[i];
    }
  }
  return out;
}

std::string log_format_line(double ms, std::string_view tag, std::string_view text) {
  // The negated test also catches NaN, which fails every comparison, so NaN prints as 0.
  if (!(ms >= 0.0)) ms = 0.0;
  return fmt::format("{:>8.0f} ms [{}] {}\n", ms, log_safe(tag), log_safe(text));
}

void log_line(std::string_view tag, std::string_view text) {
  std::string line = log_format_line(ms_since_start(), tag, text);
  // The lock is held across the whole write loop so that another thread's line cannot land between
  // partial writes.
  std::lock_guard guard(stderr_lock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A write interrupted by a signal is retried. Any other error or a zero-byte write drops the
    // rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kv
