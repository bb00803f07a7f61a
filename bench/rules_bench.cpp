// Rule matching over a 2,000,000-node tree against a plain explicit-stack walk of the same tree that
// lower-cases every name (the least any matcher must do); target: at most 3x the walk.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/synthetic_tree.h"
#include "core/rules/match.h"

namespace {

kv::Tree big_tree() {
  std::vector<kv::bench::FolderSpec> folders;
  for (int i = 0; i < 20; ++i)
    folders.push_back({"Project" + std::to_string(i), {"package.json", "yarn.lock"}, 100, 999});
  return kv::bench::synthetic_tree(folders);
}

// Visits every node reachable from the root with an explicit stack. Children are the contiguous
// range first_child to first_child + child_count. A removed node is skipped with its whole
// subtree, since its children are never pushed. The summed lowercased name lengths keep the work
// observable.
size_t lowercasing_walk(const kv::Tree& t) {
  size_t bytes = 0;
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    const kv::Node& n = t.nodes[id];
    if (n.removed()) continue;
    bytes += kv::node_name_lower(t, id).size();
    if (n.first_child != kv::NO_NODE)
      for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) stack.push_back(c);
  }
  return bytes;
}

// Wall-clock seconds for one call of f, on the steady clock.
double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RulesMatchAgainstWalk(benchmark::State& state) {
  // The tree is built once per benchmark run, before the timed loop.
  const kv::Tree t = big_tree();
  const auto& rules = kv::cleanup_rules();
  double walk = 0, match = 0;
  size_t groups = 0;
  for (auto _ : state) {
    // Each iteration times the walk and then the match separately, so ratio compares their totals
    // over all iterations.
    walk += seconds_of([&] { benchmark::DoNotOptimize(lowercasing_walk(t)); });
    match += seconds_of([&] {
      // The callback returns false for every node id.
      auto g = kv::rules_match(t, 0, rules, 1'700'000'000, [](uint32_t) { return false; });
      groups = g.size();
      benchmark::DoNotOptimize(g);
    });
  }
  state.counters["nodes"] = t.size();
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["walk_ms"] = walk * 1000 / static_cast<double>(state.iterations());
  state.counters["match_ms"] = match * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = match / walk;
}
BENCHMARK(BM_RulesMatchAgainstWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
