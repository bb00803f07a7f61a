/*
 * Checks the low-load settings, a thread count and a rate that set_low_load stores for later reads
 * through low_load_settings. The defaults are 2 threads and a rate of 200. Threads are clamped
 * into 1..8 and the rate into 20..5000, including the zero and maximum values.
 */
#include "core/scan/lowload.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(LowLoad, StartsWithTheDefaults) {
  LowLoadSettings s = low_load_settings();
  EXPECT_EQ(s.threads, 2u);
  EXPECT_EQ(s.rate, 200u);
}

TEST(LowLoad, ValuesAreClampedIntoRange) {
  struct Case {
    uint64_t threads;
    uint32_t rate;
    uint64_t want_threads;
    uint32_t want_rate;
  } cases[] = {
      {0, 0, 1, 20},  {100, 100000, 8, 5000}, {8, 20, 8, 20},
      {1, 21, 1, 21}, {3, 5000, 3, 5000},     {UINT64_MAX, UINT32_MAX, 8, 5000},
      {9, 19, 8, 20},
  };
  for (const Case& c : cases) {
    set_low_load(c.threads, c.rate);
    LowLoadSettings s = low_load_settings();
    EXPECT_EQ(s.threads, c.want_threads) << c.threads;
    EXPECT_EQ(s.rate, c.want_rate) << c.rate;
  }
  // The settings outlive this test, so the defaults are put back for whatever reads them next.
  set_low_load(2, 200);
}

}  // namespace
}  // namespace kv
