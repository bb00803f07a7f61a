// Folder summaries for one AI batch: the root's 10 largest children of a million-node tree, against one
// plain walk over the same subtrees (target: at most 3 times the walk, since they run under the tree lock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench_tree.h"
#include "core/ai/summary.h"

namespace {

// Built once on first use and shared by every iteration. The fanouts 100, 100, 100 give 100
// folders, 10,000 folders and then 1,000,000 files.
const kv::Tree& million() {
  static const kv::Tree t = kv::bench::level_tree({100, 100, 100});
  return t;
}

std::vector<uint32_t> ten_largest(const kv::Tree& t) {
  std::vector<uint32_t> ids;
  // A folder's children occupy the contiguous ids first_child to first_child + child_count - 1.
  for (uint32_t c = t.nodes[0].first_child; c < t.nodes[0].first_child + t.nodes[0].child_count; ++c)
    ids.push_back(c);
  // Largest first; stable_sort keeps id order among equal sizes, so the pick is the same on every
  // run. resize(10) needs at least 10 root children, and this tree has 100.
  std::stable_sort(ids.begin(), ids.end(),
                   [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; });
  ids.resize(10);
  return ids;
}

// Depth-first with an explicit stack. Adding each size and name length forces every node to be
// read.
uint64_t walk(const kv::Tree& t, uint32_t start) {
  uint64_t sum = 0;
  std::vector<uint32_t> todo{start};
  while (!todo.empty()) {
    const kv::Node& n = t.nodes[todo.back()];
    todo.pop_back();
    sum += n.size + n.name_len();
    // Files have first_child set to NO_NODE, so only folders push children.
    if (n.first_child != kv::NO_NODE)
      for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) todo.push_back(c);
  }
  return sum;
}

void BM_BatchSummaries(benchmark::State& state) {
  const kv::Tree& t = million();
  const std::vector<uint32_t> ids = ten_largest(t);
  double summary_s = 0, walk_s = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    for (uint32_t id : ids) benchmark::DoNotOptimize(kv::ai_folder_summary(t, id));
    auto b = std::chrono::steady_clock::now();
    for (uint32_t id : ids) benchmark::DoNotOptimize(walk(t, id));
    auto c = std::chrono::steady_clock::now();
    summary_s += std::chrono::duration<double>(b - a).count();
    walk_s += std::chrono::duration<double>(c - b).count();
  }
  // Both times are averaged per iteration. The ratio is summary time over walk time (target at
  // most 3), or 0 if the walk took no measurable time.
  state.counters["summaries_ms"] = summary_s * 1000 / static_cast<double>(state.iterations());
  state.counters["walk_ms"] = walk_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = walk_s > 0 ? summary_s / walk_s : 0;
}
BENCHMARK(BM_BatchSummaries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
