// The sunburst of a million-node tree's root at 4 and 6 rings against a plain pass that sums each file
// into its first-ring ancestor (same run). Targets: below 40 ms and at most 3 times the pass. Also the
// trend history's load, add and save with 20 roots of 200 snapshots each, which runs under the tree
// lock: below 50 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_tree.h"
#include "core/views/sunburst.h"
#include "core/views/trend.h"
#include "ratio.h"

namespace {

const kv::Tree& tree() {
  // Six folder levels, so both ring counts reach files: 1,020,489 nodes.
  static const kv::Tree t = kv::bench::level_tree({8, 8, 8, 8, 8, 30});
  return t;
}

void BM_FirstRingPass(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    // Parents come before children, so each node's first-ring ancestor is its parent's.
    std::vector<uint32_t> ring(t.size(), 0);
    std::vector<uint64_t> sums(t.size(), 0);
    for (uint32_t id = 1; id < t.size(); ++id) {
      const kv::Node& n = t.nodes[id];
      ring[id] = n.parent == 0 ? id : ring[n.parent];
      if (!n.is_dir() && !n.removed()) sums[ring[id]] += n.size;
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.counters["nodes"] = static_cast<double>(t.size());
}
BENCHMARK(BM_FirstRingPass)->Unit(benchmark::kMillisecond);

void BM_Sunburst(benchmark::State& state) {
  const auto& t = tree();
  const auto rings = static_cast<uint8_t>(state.range(0));
  size_t arcs = 0;
  for (auto _ : state) {
    auto out = kv::sunburst_arcs(t, 0, rings, kv::SUNBURST_MIN_FRACTION, "size");
    arcs = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["arcs"] = static_cast<double>(arcs);
}
BENCHMARK(BM_Sunburst)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);

std::filesystem::path history_file() {
  static const std::filesystem::path path = [] {
    char dir[] = "/tmp/kv-trend-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    kv::TrendHistory h;
    for (int root = 0; root < 20; ++root)
      for (int i = 0; i < 200; ++i) {
        kv::Snapshot s{"/data/root" + std::to_string(root),
                       1700000000u + static_cast<uint64_t>(i) * 3600,
                       1000000000u + static_cast<uint64_t>(i),
                       50000,
                       {}};
        for (int k = 0; k < 20; ++k) s.top.emplace_back("folder " + std::to_string(k), 1000000u * (20 - k));
        h.snaps.push_back(std::move(s));
      }
    const auto file = kv::trend_history_path(dir);
    if (!kv::trend_history_save(h, file)) std::abort();
    return file;
  }();
  return path;
}

void BM_TrendLoadSave(benchmark::State& state) {
  const auto file = history_file();
  const kv::Snapshot next{"/data/root7", 1800000000, 123, 4, {{"a", 100}}};
  for (auto _ : state) {
    kv::TrendHistory h = kv::trend_history_load(file);
    kv::trend_snapshot_add(h, next);
    if (!kv::trend_history_save(h, file)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_TrendLoadSave)->Unit(benchmark::kMillisecond);

// The two halves apart, to see where the time goes.
void BM_TrendLoad(benchmark::State& state) {
  const auto file = history_file();
  for (auto _ : state) benchmark::DoNotOptimize(kv::trend_history_load(file));
}
BENCHMARK(BM_TrendLoad)->Unit(benchmark::kMillisecond);

void BM_TrendAddSave(benchmark::State& state) {
  const auto file = history_file();
  const kv::TrendHistory base = kv::trend_history_load(file);
  const kv::Snapshot next{"/data/root7", 1800000000, 123, 4, {{"a", 100}}};
  for (auto _ : state) {
    kv::TrendHistory h = base;
    kv::trend_snapshot_add(h, next);
    if (!kv::trend_history_save(h, file)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_TrendAddSave)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc =
      kv::bench::run_with_ratios(argc, argv,
                                 {
                                     {"BM_Sunburst/4", "BM_FirstRingPass", "sunburst 4 rings / pass", 3.0},
                                     {"BM_Sunburst/6", "BM_FirstRingPass", "sunburst 6 rings / pass", 3.0},
                                 });
  std::filesystem::remove_all(history_file().parent_path());
  return rc;
}
