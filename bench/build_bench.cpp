// Building a scan tree: filling and merging directory batches the way a walk does, and the
// finalisation of a tree of a million nodes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/model/build.h"
#include "core/model/scanrec.h"

namespace {

// 20,000 listings, each with 48 files and 2 sub-folders, so every merged listing adds 50 nodes.
constexpr int FOLDERS = 20'000;
constexpr int FILES_PER_FOLDER = 48;
constexpr int SUBFOLDERS = 2;

const char* const EXTS[] = {".txt", ".JPG", ".mp4", ".tar", ".cpp", ".dll", "", ".o"};

// One listed folder: its files and two sub-folders.
kv::DirBatch listing(std::mt19937& rng) {
  kv::DirBatch b;
  std::string name;
  for (int i = 0; i < FILES_PER_FOLDER; ++i) {
    // Names are random and may repeat within one folder; the merge sees such duplicates as a real
    // walk could.
    name = "file_" + std::to_string(rng() % 100000) + EXTS[rng() % 8];
    kv::batch_push_entry(b, std::string_view(name), 0, rng() % 5'000'000, 4096, rng(), false);
  }
  for (int i = 0; i < SUBFOLDERS; ++i) {
    name = "Folder " + std::to_string(i);
    kv::batch_push_entry(b, std::string_view(name), kv::ATTR_DIR, 0, 0, rng(), false);
  }
  return b;
}

// Breadth-first walk shape: each batch is merged into the next folder still waiting in id order.
void merge_all(kv::Tree& t, const std::vector<kv::DirBatch>& batches) {
  uint32_t next = 0;
  for (const kv::DirBatch& b : batches) {
    while (next < t.size() && !t.nodes[next].is_dir()) ++next;
    if (next >= t.size()) break;
    // next++ gives each folder at most one batch, as one listing per folder does in a walk.
    kv::merge_batch(t, next++, b, true);
  }
}

std::vector<kv::DirBatch> listings() {
  std::mt19937 rng(7);
  std::vector<kv::DirBatch> out;
  for (int f = 0; f < FOLDERS; ++f) out.push_back(listing(rng));
  return out;
}

void BM_BatchPushEntry(benchmark::State& state) {
  std::mt19937 rng(7);
  for (auto _ : state) {
    kv::DirBatch b = listing(rng);
    benchmark::DoNotOptimize(b.nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * (FILES_PER_FOLDER + SUBFOLDERS));
}
BENCHMARK(BM_BatchPushEntry);

void BM_MergeBatches(benchmark::State& state) {
  auto batches = listings();
  uint32_t nodes = 0;
  for (auto _ : state) {
    // A fresh shared scan each iteration, so every merge starts from the same empty tree.
    auto shared = kv::scan_shared_new("/bench", 0);
    merge_all(shared->tree, batches);
    nodes = shared->tree.size();
    benchmark::DoNotOptimize(shared->tree.nodes.data());
  }
  state.counters["nodes"] = nodes;
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_MergeBatches)->Unit(benchmark::kMillisecond);

void BM_Finalize(benchmark::State& state) {
  auto shared = kv::scan_shared_new("/bench", 0);
  merge_all(shared->tree, listings());
  const kv::Tree& grown = shared->tree;
  for (auto _ : state) {
    // The copy of the grown tree is excluded from timing, so only tree_finalize is measured.
    state.PauseTiming();
    kv::Tree t = grown;
    state.ResumeTiming();
    kv::tree_finalize(t);
    benchmark::DoNotOptimize(t.order.data());
  }
  state.counters["nodes"] = grown.size();
  // The estimate counts 48 + 4 bytes per node plus the names' share. With N nodes and B name bytes
  // it is (52·N + B) / N.
  state.counters["bytes_per_node"] =
      static_cast<double>(48 * grown.size() + grown.names.size() + 4 * grown.size()) / grown.size();
  state.SetItemsProcessed(state.iterations() * grown.size());
}
BENCHMARK(BM_Finalize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
