/*
 * Keeps one process-wide low-load pace behind a mutex, so a reader never gets the thread count
 * from one set_low_load call paired with the rate from another; values are clamped before the lock
 * is taken.
 */
#include "core/scan/lowload.h"

#include <algorithm>
#include <mutex>

namespace kv {

namespace {

struct Slot {
  std::mutex m;
  LowLoadSettings value;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

LowLoadSettings clamp_low_load(uint64_t threads, uint32_t rate) {
  return LowLoadSettings{std::clamp<uint64_t>(threads, 1, 8), std::clamp<uint32_t>(rate, 20, 5000)};
}

LowLoadSettings low_load_settings() {
  std::lock_guard lk(slot().m);
  return slot().value;
}

void set_low_load(uint64_t threads, uint32_t rate) {
  LowLoadSettings v = clamp_low_load(threads, rate);
  std::lock_guard lk(slot().m);
  slot().value = v;
}

}  // namespace kv
