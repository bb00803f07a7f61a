/*
 * Formats diagnostic lines and writes them to stderr. Each line's time is counted from the first
 * use of start_instant. log_safe turns invalid UTF-8 into U+FFFD and escapes control characters,
 * log_format_line builds the line from the time, tag and text, and log_line writes the whole line
 * under one mutex with SIGPIPE held back.
 */
#include "app/log.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace kv::app {

std::chrono::steady_clock::time_point start_instant() {
  // A function-local static is initialised on the first call, and that initialisation is
  // thread-safe. Every later call returns that same instant.
  static const std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
  return instant;
}

double ms_since_start() {
  auto start = start_instant();
  auto now = std::chrono::steady_clock::now();
  // A guard so that the result is never negative.
  if (now < start) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Seconds and the remaining nanoseconds are converted separately to keep sub-millisecond
  // precision. For example, ns = 2500000123 gives 2 * 1000 + 500.000123 = 2500.000123 ms.
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>(ns % 1'000'000'000) / 1e6;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 would only give overlong forms, so they fall through to 0. F5 and above
  // fall through as well. An E0 followed by a byte below A0 and an F0 followed by a byte below 90
  // are overlong. An F4 followed by 90 or more would be above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal invalid prefix at s[i] that becomes one U+FFFD (at least 1).
size_t invalid_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  size_t n = 1;
  // Counts the lead byte, plus each following byte that still fits a valid sequence for that lead
  // byte. A cut-off sequence therefore becomes one U+FFFD. Example: E2 82 'A' gives need 3 and n =
  // 2 when 'A' stops the loop, so the 'A' is kept. A lone 80 or C0 has need 1 and is replaced on
  // its own.
  while (n < need && i + n < s.size()) {
    unsigned char d = b(i + n);
    unsigned char lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
    ++n;
  }
  return n;
}

void write_all(int fd, std::string_view data) {
  // A closed pipe behind stderr must not kill the process: hold SIGPIPE back on this thread and
  // swallow the one the write raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE is blocked only on this thread. The signals that were already pending are recorded
  // first, so that a SIGPIPE pending from elsewhere is not consumed below.
  bool masked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
  sigset_t pending_before;
  sigemptyset(&pending_before);
  sigpending(&pending_before);
  bool raised = false;
  while (!data.empty()) {
    // A short write continues with the rest of the data. An error other than EINTR drops the
    // remainder without any report.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SIGPIPE blocked, an EPIPE leaves the signal pending instead of ending the process.
      if (errno == EPIPE) raised = true;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (masked) {
    // The signal is taken only when this write raised it. A zero timeout makes sigtimedwait return
    // at once. The old mask is restored in both cases.
    if (raised && !sigismember(&pending_before, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string text_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_len(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string log_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_len(s, i);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C0 controls and DEL are escaped, with newline, CR and tab in short form, so that one call
    // always yields one output line. For example, byte 1B becomes "\x1b".
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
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
          out += fmt::format("\\x{:02x}", c);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string log_format_line(double ms, std::string_view tag, std::string_view text) {
  // A NaN fails the comparison, so NaN and negative times are both written as 0.
  if (!(ms >= 0.0)) ms = 0.0;
  // The time is right-aligned in 8 columns with no decimals. For example, 1234.6 gives "    1235
  // ms [tag] text". The tag is escaped as well as the text.
  return fmt::format("{:>8.0f} ms [{}] {}\n", ms, log_safe(tag), log_safe(text));
}

void log_line(std::string_view tag, std::string_view text) {
  double ms = ms_since_start();
  std::string line = log_format_line(ms, tag, text);
  // The line is formatted before the lock is taken, so the lock covers only the write. Lines from
  // different threads never interleave.
  std::lock_guard guard(stderr_lock());
  write_all(STDERR_FILENO, line);
}

}  // namespace kv::app
