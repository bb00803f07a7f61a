// Wall-clock helpers of the hand-timed benchmarks: seconds on the steady clock and the median of runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace kv::bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kv::bench
