// Link counting for 20 groups of 20,000 files on tmpfs (/dev/shm): link_groups plus the queries on the
// file-query pool, against a one-thread lstat loop over the same files.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/ops/links.h"

namespace {

// Both timed sides visit the same 400,000 files: kGroups folders of kFiles one-byte files.
constexpr int kGroups = 20;
constexpr int kFiles = 20000;

struct Fixture {
  std::filesystem::path root;
  kv::Tree tree;
  std::vector<std::vector<uint32_t>> groups;
  std::vector<std::string> paths;
};

// Appends the name to the tree's shared names buffer, so name_off is the buffer length before the
// append. The flag word carries the name length, OR'd with FLAG_DIR for folders; e.g. folder "g3"
// gets 2 | FLAG_DIR.
kv::Node node(kv::Tree& t, uint32_t parent, const std::string& name, bool dir, uint64_t size) {
  kv::Node n;
  n.parent = parent;
  n.size = size;
  n.name_off = static_cast<uint32_t>(t.names.size());
  n.flags = static_cast<uint16_t>(name.size() | (dir ? kv::FLAG_DIR : 0));
  t.names += name;
  return n;
}

Fixture& fixture() {
  // Built once, on first call, and kept for every iteration and for the cleanup in main. If
  // mkdtemp fails, the Fixture comes back with an empty root and the benchmark skips.
  static Fixture f = [] {
    Fixture x;
    char tmpl[] = "/dev/shm/kv-links-XXXXXX";
    if (!::mkdtemp(tmpl)) return x;
    x.root = tmpl;
    kv::Tree& t = x.tree;
    // Node 0 is the root, named by its full path. Nodes 1 to 20 are the group folders.
    t.nodes.push_back(node(t, kv::NO_NODE, x.root.string(), true, 0));
    t.nodes[0].first_child = 1;
    t.nodes[0].child_count = kGroups;
    for (int g = 0; g < kGroups; ++g) t.nodes.push_back(node(t, 0, "g" + std::to_string(g), true, 0));
    for (int g = 0; g < kGroups; ++g) {
      std::filesystem::create_directory(x.root / ("g" + std::to_string(g)));
      // Each group's files start where the tree currently ends, so group g's files begin at 21 + g
      // * 20000 (group 1 at 20021), each group a contiguous range.
      t.nodes[1 + g].first_child = t.size();
      t.nodes[1 + g].child_count = kFiles;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        const auto path = x.root / ("g" + std::to_string(g)) / name;
        std::ofstream(path) << 'x';
        t.nodes.push_back(node(t, 1 + g, name, false, 1));
        x.paths.push_back(path.string());
      }
      x.groups.push_back({static_cast<uint32_t>(1 + g)});
    }
    t.complete = true;
    return x;
  }();
  return f;
}

void BM_LinkGroupsAndQueriesAgainstLstat(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.root.empty()) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  // Both times are summed over iterations and averaged at the end; ratio is plans plus queries
  // over the lstat loop.
  double ours = 0, loop = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto plans = kv::link_groups(f.tree, f.groups);
    kv::StatProgress progress;
    benchmark::DoNotOptimize(kv::measure_plans(plans, progress, kv::stat_link_count));
    auto t1 = std::chrono::steady_clock::now();
    uint64_t links = 0;
    for (const std::string& p : f.paths) {
      struct stat st {};
      // A failed lstat adds nothing; the summed st_nlink goes to DoNotOptimize so the loop stays.
      if (::lstat(p.c_str(), &st) == 0) links += st.st_nlink;
    }
    benchmark::DoNotOptimize(links);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    loop += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["files"] = kGroups * kFiles;
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["lstat_ms"] = loop * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / loop;
}
BENCHMARK(BM_LinkGroupsAndQueriesAgainstLstat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after all benchmarks, so the files stay in place for every iteration.
  if (!fixture().root.empty()) std::filesystem::remove_all(fixture().root);
  return 0;
}
