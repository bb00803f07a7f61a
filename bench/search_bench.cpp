// The search engine over a tree of a million nodes: the all-default query, a name text, a wildcard, an
// extension list, empty folders, 100,000 rows, and a treemap highlight that misses its cache. The name
// text is also run inside a one-thread arena in the same run (target: below 15 ms on 8 cores and at least
// 4 times the one-thread speed).
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "bench_tree.h"
#include "core/views/search.h"

namespace {

const kv::Tree& million() {
  // 100 × 100 × 100: a million files under ten thousand folders, names as the synthetic tree makes them.
  static const kv::Tree t = kv::bench::level_tree({100, 100, 100});
  return t;
}

kv::Query text_query(const char* text) {
  kv::Query q;
  q.text = text;
  return q;
}

void run(benchmark::State& state, const kv::Query& q) {
  uint64_t total = 0;
  for (auto _ : state) total = kv::search_run(million(), q).total;
  state.counters["hits"] = static_cast<double>(total);
}

void BM_AllDefault(benchmark::State& s) {
  run(s, kv::Query{});
}
BENCHMARK(BM_AllDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Text(benchmark::State& s) {
  run(s, text_query("report"));
}
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextOneThread(benchmark::State& s) {
  tbb::task_arena one(1);
  const kv::Query q = text_query("report");
  for (auto _ : s) one.execute([&] { benchmark::DoNotOptimize(kv::search_run(million(), q)); });
}
BENCHMARK(BM_TextOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Wildcard(benchmark::State& s) {
  run(s, text_query("*.log"));
}
BENCHMARK(BM_Wildcard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Exts(benchmark::State& s) {
  kv::Query q;
  q.exts = {"bin", "mp4", "log"};
  run(s, q);
}
BENCHMARK(BM_Exts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyDirs(benchmark::State& s) {
  kv::Query q;
  q.empty_dirs = true;
  run(s, q);
}
BENCHMARK(BM_EmptyDirs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HundredThousandRows(benchmark::State& s) {
  kv::Query q;
  q.limit = 100000;
  run(s, q);
}
BENCHMARK(BM_HundredThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HighlightMiss(benchmark::State& s) {
  uint64_t scan = 0;
  const kv::Query q = text_query("file_1");
  for (auto _ : s) benchmark::DoNotOptimize(kv::treemap_highlight(++scan, million(), q));
}
BENCHMARK(BM_HighlightMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
