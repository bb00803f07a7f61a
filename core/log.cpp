/*
 * Writes timestamped diagnostic lines to standard error. The first clock read fixes the start
 * instant. Each line is formatted whole, then written under one process-wide mutex so concurrent
 * callers never split each other's lines.
 */
#include "core/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <mutex>
#include <string>

namespace kv {

namespace {

using LogClock = std::chrono::steady_clock;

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
  if (now < start) return 0.0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

void log_line(std::string_view tag, std::string_view text) {
  std::string line = fmt::format("{:>8.0f} ms [{}] {}\n", ms_since_start(), tag, text);
  std::lock_guard guard(stderr_lock());
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of the line or be interrupted, so the loop resumes. EINTR retries;
  // any other failure or a zero return drops the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kv
