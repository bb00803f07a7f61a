// Child listing of one very wide folder and extension interning on the hot path of a scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/model/categories.h"
#include "core/model/order.h"

namespace {

// One root with `count` file children of random sizes, names and times, finalised with its size order.
kv::Tree wide_tree(uint32_t count, bool finalized) {
  kv::Tree t;
  std::mt19937_64 rng(42);
  kv::Node root;
  // The low bits of flags carry the name length, as they do for each child below, so 1 covers the
  // root name "/".
  root.flags = kv::FLAG_DIR | 1;
  root.first_child = 1;
  root.child_count = count;
  t.names = "/";
  // Reserving all million and one slots up front keeps push_back from reallocating during the
  // build.
  t.nodes.reserve(count + 1);
  t.nodes.push_back(root);
  for (uint32_t i = 0; i < count; ++i) {
    kv::Node n;
    n.parent = 0;
    n.size = rng() % (1u << 30);
    // The allocation is always 4096 above the size, so the two never tie.
    n.alloc = n.size + 4096;
    n.mtime = static_cast<uint32_t>(rng());
    std::string name = "File_" + std::to_string(rng() % 10'000'000) + ".dat";
    n.name_off = static_cast<uint32_t>(t.names.size());
    n.flags = static_cast<uint16_t>(name.size());
    t.names += name;
    t.nodes.push_back(n);
  }
  if (finalized) {
    t.order.resize(t.nodes.size());
    std::iota(t.order.begin(), t.order.end(), 0u);
    // The order holds every node id, but only from index 1 is it sorted, so the root stays at
    // position 0 and all its children follow in size order.
    std::sort(t.order.begin() + 1, t.order.end(),
              [&](uint32_t a, uint32_t b) { return kv::size_order_less(t, a, b); });
    // An unfinalised tree leaves the order empty and complete false.
    t.complete = true;
  }
  return t;
}

constexpr uint32_t WIDE = 1'000'000;

void BM_SortedChildrenStoredSizeOrder(benchmark::State& state) {
  kv::Tree t = wide_tree(WIDE, true);
  for (auto _ : state) benchmark::DoNotOptimize(kv::sorted_children(t, 0, kv::SortKey::Size, true));
  // Items are counted per child, so the reported rate reads as children per second.
  state.SetItemsProcessed(state.iterations() * WIDE);
}
BENCHMARK(BM_SortedChildrenStoredSizeOrder)->Unit(benchmark::kMillisecond);

void BM_SortedChildrenByKey(benchmark::State& state) {
  // The first argument is a SortKey cast to int; a nonzero second argument means descending, which
  // also picks the label.
  auto key = static_cast<kv::SortKey>(state.range(0));
  kv::Tree t = wide_tree(WIDE, false);
  for (auto _ : state) benchmark::DoNotOptimize(kv::sorted_children(t, 0, key, state.range(1) != 0));
  state.SetItemsProcessed(state.iterations() * WIDE);
  state.SetLabel(std::string(kv::sort_key_text(key)) + (state.range(1) ? " desc" : " asc"));
}
BENCHMARK(BM_SortedChildrenByKey)
    ->Args({static_cast<int>(kv::SortKey::Size), 1})
    ->Args({static_cast<int>(kv::SortKey::Size), 0})
    ->Args({static_cast<int>(kv::SortKey::Name), 0})
    ->Args({static_cast<int>(kv::SortKey::Mtime), 0})
    ->Unit(benchmark::kMillisecond);

void BM_ChildrenTop5Unordered(benchmark::State& state) {
  kv::Tree t = wide_tree(WIDE, false);
  for (auto _ : state) benchmark::DoNotOptimize(kv::children_top5(t, 0));
  state.SetItemsProcessed(state.iterations() * WIDE);
}
BENCHMARK(BM_ChildrenTop5Unordered)->Unit(benchmark::kMillisecond);

void BM_InternExtensionHit(benchmark::State& state) {
  const kv::ExtKey keys[] = {kv::ExtKey::from("jpg"), kv::ExtKey::from("dll"),
                             kv::ExtKey::from("txt"), kv::ExtKey::from("json"),
                             kv::ExtKey::from("mp4"), kv::ExtKey::from("h"),
                             kv::ExtKey::from("cpp"), kv::ExtKey::from("safetensors")};
  // Interning every key once before the loop means the timed loop measures only hits.
  for (const auto& k : keys) kv::intern_extension(k);
  size_t i = 0;
  // The i++ & 7 step cycles over the eight keys; each benchmark thread runs this function with its
  // own i.
  for (auto _ : state) benchmark::DoNotOptimize(kv::intern_extension(keys[i++ & 7]));
  state.SetItemsProcessed(state.iterations());
}
// One and eight threads show how hits behave under contention.
BENCHMARK(BM_InternExtensionHit)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
