/*
 * Spreads count independent calls over a few plain threads. Each thread takes the next unclaimed
 * index from a shared atomic counter, so every index runs exactly once whatever the number of
 * threads.
 */
#include "core/base/filequery.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kv {

void run_file_queries(size_t count, const std::function<void(size_t)>& fn, size_t threads) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
  };
  // The caller is one of the threads: count 3 with 8 threads starts 2 extra, count 0 starts none,
  // and threads 0 acts as 1.
  const size_t extra = std::min(std::max<size_t>(threads, 1), count) - (count ? 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (size_t t = 0; t < extra; ++t) {
    try {
      pool.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones started and this one still drain every index
    }
  }
  drain();
  for (auto& th : pool) th.join();
}

}  // namespace kv
