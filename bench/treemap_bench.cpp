// Layout cost of the space map at 1920 x 1080: one folder with a million children, and the root of a
// tree of a million nodes (target: below 20 ms on one core), plus the encoding of the reply.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/model/build.h"
#include "core/views/treemap.h"

namespace {

uint64_t random_size(std::mt19937_64& rng) {
  // Mostly small files with a long tail, as on a real disk.
  return (rng() % 4096) << (rng() % 20);
}

void push_child(kv::Tree& t, uint32_t parent, bool dir, std::string_view name, uint64_t size, uint16_t kind) {
  kv::Node n;
  n.parent = parent;
  n.size = size;
  n.alloc = size + 4096;
  n.name_off = static_cast<uint32_t>(t.names.size());
  n.flags = static_cast<uint16_t>((dir ? kv::FLAG_DIR : 0) | name.size());
  n.kind = kind;
  t.names.append(name);
  t.nodes.push_back(n);
}

// Breadth-first levels: each folder of level i gets fanout[i] children; the last level holds files.
kv::Tree level_tree(const std::vector<uint32_t>& fanout) {
  kv::Tree t;
  std::mt19937_64 rng(7);
  push_child(t, kv::NO_NODE, true, "/data", 0, 0);
  std::vector<uint32_t> level{0};
  for (size_t li = 0; li < fanout.size(); ++li) {
    const bool files = li + 1 == fanout.size();
    std::vector<uint32_t> next;
    for (uint32_t p : level) {
      t.nodes[p].first_child = t.size();
      t.nodes[p].child_count = fanout[li];
      for (uint32_t k = 0; k < fanout[li]; ++k) {
        next.push_back(t.size());
        std::string name = (files ? "file_" : "dir_") + std::to_string(k) + (files ? ".bin" : "");
        push_child(t, p, !files, name, files ? random_size(rng) : 0,
                   files ? static_cast<uint16_t>((rng() % 10) << 12) : 0);
      }
    }
    level = std::move(next);
  }
  for (uint32_t id = t.size(); id-- > 1;) {
    kv::Node& n = t.nodes[id];
    kv::Node& p = t.nodes[n.parent];
    p.size += n.size;
    p.alloc += n.alloc;
    p.files += n.is_dir() ? n.files : 1;
    p.dirs += n.is_dir() ? n.dirs + 1 : 0;
  }
  t.exts = {""};
  kv::tree_finalize(t);
  return t;
}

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
