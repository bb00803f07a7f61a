// The basket's free-space count on a tree of 1,000,000 files: the first call for a selection builds
// the query plan under the tree lock; the repeated calls of a polling basket find the job by its key
// and must hold the lock under a tenth as long. The calls' own time stands for the hold: everything
// else they do (the key compare, the slot) is small beside the plan.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/commands/basket.h"
#include "bench_tree.h"
#include "core/ops/basket.h"

namespace {

std::shared_ptr<kv::ScanShared> big_scan() {
  static std::shared_ptr<kv::ScanShared> scan = [] {
    auto s = std::make_shared<kv::ScanShared>();
    s->tree = kv::bench::level_tree({100, 100, 100});
    s->tree.complete = true;
    s->root = "/data";
    return s;
  }();
  return scan;
}

void BM_BasketHonestRepeatedAgainstFirst(benchmark::State& state) {
  auto scan = big_scan();
  uint64_t scan_id = 1;
  double first_ms = 0, repeat_ms = 0;
  constexpr int kRepeats = 20;
  for (auto _ : state) {
    kv::basket_job_clear();
    const std::vector<uint32_t> ids = {0};
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kv::app::basket_honest_start(scan_id, scan, ids));
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i)
      benchmark::DoNotOptimize(kv::app::basket_honest_start(scan_id, scan, ids));
    auto t2 = std::chrono::steady_clock::now();
    first_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    repeat_ms += std::chrono::duration<double, std::milli>(t2 - t1).count() / kRepeats;
    kv::basket_job_wait(*kv::basket_job_current());
    ++scan_id;
  }
  state.counters["first_ms"] = first_ms / static_cast<double>(state.iterations());
  state.counters["repeat_ms"] = repeat_ms / static_cast<double>(state.iterations());
  state.counters["repeat_over_first"] = repeat_ms / first_ms;  // must stay below 0.1
}
BENCHMARK(BM_BasketHonestRepeatedAgainstFirst)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
