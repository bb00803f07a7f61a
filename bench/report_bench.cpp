// The HTML report's data on the root of a million-node tree (what the tree lock is held for) against
// one linear pass over the nodes in the same run. Target: at most 4 times the pass.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_tree.h"
#include "core/export/report.h"
#include "ratio.h"

namespace {

const kv::Tree& tree() {
  static const kv::Tree t = kv::bench::level_tree({40, 50, 500});  // 1,002,041 nodes
  return t;
}

void BM_LinearPass(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& n : t.nodes)
      if (!n.removed() && !n.is_dir()) sum += n.size + n.category();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["nodes"] = static_cast<double>(t.size());
}
BENCHMARK(BM_LinearPass)->Unit(benchmark::kMillisecond);

void BM_ReportData(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(kv::report_data(t, 0, 1700000000, "科維倫德 Korvelund"));
}
BENCHMARK(BM_ReportData)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kv::bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_ReportData", "BM_LinearPass", "report_data / linear pass", 4.0},
                                    });
}
