// The tag map rebuild that runs inside lock_tree: it must stay under the 20 ms slow-lock threshold.
#include <benchmark/benchmark.h>

#include "bench/synthetic_tree.h"
#include "core/views/tags.h"

namespace {

// 2,000,000 nodes: one folder of 100,000 files and 19 folders of 100 sub-folders of 999 files.
kv::Tree big_tree() {
  std::vector<kv::bench::FolderSpec> folders;
  kv::bench::FolderSpec wide{"Wide", {}, 0, 0};
  for (int i = 0; i < 100'000; ++i) wide.files.push_back("Photo_" + std::to_string(i) + ".JPG");
  folders.push_back(std::move(wide));
  for (int i = 0; i < 19; ++i) folders.push_back({"d" + std::to_string(i), {}, 100, 999});
  return kv::bench::synthetic_tree(folders);
}

void BM_TreeTagsRefresh1000Tags(benchmark::State& state) {
  kv::Tree t = big_tree();
  kv::TagStore store;
  {
    kv::TagStoreHold hold(store);
    for (int i = 0; i < 900; ++i)
      kv::tag_set_entry(hold.tags(), "/data/wide/photo_" + std::to_string(i * 97) + ".jpg", 1, 0);
    for (int i = 0; i < 100; ++i)
      kv::tag_set_entry(hold.tags(), "/data/d" + std::to_string(i % 19) + "/s" + std::to_string(i), 1, 0);
  }
  for (auto _ : state) {
    t.generation += 1;  // forces a rebuild, as a refresh or a tag change would
    kv::tree_tags_refresh(t, store);
    benchmark::DoNotOptimize(t.tags.size());
  }
  state.counters["nodes"] = t.size();
  state.counters["tagged"] = static_cast<double>(t.tags.size());
}
BENCHMARK(BM_TreeTagsRefresh1000Tags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
