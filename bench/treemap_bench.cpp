// Layout cost of the space map at 1920 x 1080: one folder with a million children, and the root of a
// tree of a million nodes (target: below 20 ms on one core), plus the encoding of the reply.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_tree.h"
#include "core/views/treemap.h"

namespace {

using kv::bench::level_tree;

void run_layout(benchmark::State& state, const kv::Tree& t, kv::Metric metric) {
  kv::TreemapSettings st;
  st.metric = metric;
  size_t records = 0;
  for (auto _ : state) {
    kv::TreemapOut out;
    kv::treemap_layout(t, 0, 0, 0, 1920, 1080, 0, st, nullptr, out);
    records = out.rects.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["nodes"] = static_cast<double>(t.size());
}

void BM_WideFolderLayout(benchmark::State& state) {
  static const kv::Tree t = level_tree({1'000'000});
  run_layout(state, t, static_cast<kv::Metric>(state.range(0)));
  state.SetLabel(std::string(kv::metric_text(static_cast<kv::Metric>(state.range(0)))));
}
BENCHMARK(BM_WideFolderLayout)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_MillionNodeTreeRootLayout(benchmark::State& state) {
  static const kv::Tree t = level_tree({100, 100, 100});
  run_layout(state, t, static_cast<kv::Metric>(state.range(0)));
  state.SetLabel(std::string(kv::metric_text(static_cast<kv::Metric>(state.range(0)))));
}
BENCHMARK(BM_MillionNodeTreeRootLayout)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_EncodeRootLayout(benchmark::State& state) {
  static const kv::Tree t = level_tree({100, 100, 100});
  kv::TreemapOut out;
  kv::treemap_layout(t, 0, 0, 0, 1920, 1080, 0, {}, nullptr, out);
  for (auto _ : state) benchmark::DoNotOptimize(kv::treemap_encode(out.rects, out.names));
  state.counters["bytes"] = static_cast<double>(8 + 48 * out.rects.size() + out.names.size());
}
BENCHMARK(BM_EncodeRootLayout)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
