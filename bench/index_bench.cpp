// Saving and loading the index of a synthetic 1,000,000-node tree, against a warm walk (walk_scan,
// automatic threads) of the same tree laid out on disk. KV_BENCH_NODES changes the size (the on-disk copy
// takes a few minutes at 1M).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>

#include "core/model/index.h"
#include "core/model/order.h"
#include "core/rules/match.h"
#include "core/rules/rules.h"
#include "core/scan/walk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t node_target() {
  const char* env = std::getenv("KV_BENCH_NODES");
  // An unset or empty variable gives 1,000,000.
  return env && *env ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

struct Shape {
  // The defaults give 1 + 100 + 10,000 + 990,000 = 1,000,101 nodes.
  uint32_t top = 100, mid = 100, files = 99;  // root / top folders / sub-folders / files in each
};

Shape shape_for(uint64_t nodes) {
  Shape s;
  // 1 + top + top*mid + top*mid*files nodes; keep 100 x 100 folders and scale the files.
  uint64_t per = (nodes > 1 + 100 + 10'000) ? (nodes - 1 - 100 - 10'000 + 9'999) / 10'000 : 1;
  s.files = static_cast<uint32_t>(std::max<uint64_t>(per, 1));
  return s;
}

std::string dir_name(uint32_t i) {
  // Names are zero-padded to three and five digits.
  return fmt::format("dir_{:03}", i);
}
std::string file_name(uint32_t i) {
  return fmt::format("file_{:05}.dat", i);
}

void push_node(kv::Tree& t, uint32_t parent, const std::string& name, bool dir, uint64_t size,
               uint32_t mtime) {
  kv::Node n;
  n.parent = parent;
  n.name_off = static_cast<uint32_t>(t.names.size());
  // flags packs the folder bit with the name's length. Names are concatenated in names with no
  // separator, so name_off and this length are the only way to find a name.
  n.flags = static_cast<uint16_t>((dir ? kv::FLAG_DIR : 0) | name.size());
  n.size = size;
  // alloc rounds up to whole 4096-byte blocks: 5000 gives 8192, and 0 gives 0.
  n.alloc = (size + 4095) / 4096 * 4096;
  n.mtime = mtime;
  n.kind = dir ? 0 : 0x4001;
  t.names += name;
  t.nodes.push_back(n);
}

// Breadth-first, like a tree read from the master file table or an index file, with folder totals
// and the per-parent size order filled in.
kv::Tree synthetic_tree(const Shape& s, const std::string& root) {
  kv::Tree t;
  std::mt19937_64 rng(7);
  // Root, top folders, sub-folders and files: 1,000,101 at the defaults.
  const uint64_t total = 1ull + s.top + uint64_t{s.top} * s.mid + uint64_t{s.top} * s.mid * s.files;
  t.nodes.reserve(total);
  push_node(t, kv::NO_NODE, root, true, 0, 0);
  auto add_children = [&](uint32_t parent, uint32_t count, bool dirs) {
    // Children are appended right after the current end, so each parent's children are contiguous
    // and have higher ids than the parent.
    t.nodes[parent].first_child = t.size();
    t.nodes[parent].child_count = count;
    for (uint32_t i = 0; i < count; ++i)
      push_node(t, parent, dirs ? dir_name(i) : file_name(i), dirs, dirs ? 0 : rng() % (1u << 24),
                static_cast<uint32_t>(1'600'000'000 + rng() % 100'000'000));
  };
  add_children(0, s.top, true);
  for (uint32_t d = 1; d <= s.top; ++d) add_children(d, s.mid, true);
  for (uint32_t d = 1 + s.top; d < 1 + s.top + s.top * s.mid; ++d) add_children(d, s.files, false);
  // Every child's id is higher than its parent's, so going from the last id down totals each child
  // before its parent uses it.
  for (uint32_t i = t.size(); i-- > 0;) {
    kv::Node& n = t.nodes[i];
    if (!n.is_dir()) continue;
    // The child_count test skips folders without children before first_child is read as a range.
    for (uint32_t c = n.first_child; n.child_count && c < n.first_child + n.child_count; ++c) {
      const kv::Node& k = t.nodes[c];
      n.size += k.size;
      n.alloc += k.alloc;
      // files counts every file below the folder. dirs counts each sub-folder plus the folders
      // inside it.
      n.files += k.is_dir() ? k.files : 1;
      n.dirs += k.is_dir() ? k.dirs + 1 : 0;
      n.mtime = std::max(n.mtime, k.mtime);
    }
  }
  // order starts as the identity. Each parent's slice of it is then sorted by size_order_less, so
  // it lists that parent's children in size order.
  t.order.resize(t.size());
  std::iota(t.order.begin(), t.order.end(), 0u);
  for (const kv::Node& n : t.nodes) {
    if (!n.child_count) continue;
    std::sort(t.order.begin() + n.first_child, t.order.begin() + n.first_child + n.child_count,
              [&](uint32_t a, uint32_t b) { return kv::size_order_less(t, a, b); });
  }
  t.exts = {"", "dat"};
  t.complete = true;
  return t;
}

// The totals come from the root node. scannedAt is a fixed number, so every save writes the same
// header.
kv::Header header_of(const kv::Tree& t, const std::string& root) {
  kv::Header h;
  h.root = root;
  h.scannedAt = 1'700'000'000;
  h.files = t.nodes[0].files;
  h.dirs = t.nodes[0].dirs;
  h.bytes = t.nodes[0].size;
  h.nodes = t.size();
  h.reclaimable = 0;
  return h;
}

struct Fixture {
  fs::path base;
  std::string disk_root;
  Shape shape;
  kv::Tree tree;
  uint64_t payload_bytes = 0;
  // 1e300 marks a benchmark that never ran. main checks it before printing.
  double best_load_ms = 1e300, best_walk_ms = 1e300, best_save_ms = 1e300;

  // The fixture is built on first use and aborts if the temporary folder cannot be made. Only the
  // in-memory tree is built here; the disk copy waits for materialise.
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "kv-index-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    disk_root = (base / "tree").string();
    shape = shape_for(node_target());
    tree = synthetic_tree(shape, disk_root);
    // The node array, the names, and four bytes per order entry. This is the denominator for MB/s.
    payload_bytes = tree.nodes.size() * sizeof(kv::Node) + tree.names.size() + tree.order.size() * 4;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // The same folders and file names as the synthetic tree, as empty files.
  void materialise() {
    // The slow creation runs at most once per process.
    if (fs::exists(disk_root)) return;
    fs::create_directory(disk_root);
    for (uint32_t a = 0; a < shape.top; ++a) {
      std::string pa = disk_root + "/" + dir_name(a);
      ::mkdir(pa.c_str(), 0755);
      for (uint32_t b = 0; b < shape.mid; ++b) {
        std::string pb = pa + "/" + dir_name(b);
        ::mkdir(pb.c_str(), 0755);
        // Each sub-folder is opened once, and its files are created relative to it. Files are
        // empty, so only the shape and names match the synthetic tree.
        int dfd = ::open(pb.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        for (uint32_t f = 0; f < shape.files; ++f) {
          int fd = ::openat(dfd, file_name(f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
        ::close(dfd);
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void BM_IndexSave(benchmark::State& state) {
  Fixture& f = fixture();
  kv::Header h = header_of(f.tree, f.disk_root);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto w = kv::write_index(f.base / "index", f.tree, h);
    // A failed save is timed as well. Only the fastest run is kept for main's summary.
    f.best_save_ms = std::min(f.best_save_ms, ms_since(t0));
    if (!w)
      state.SkipWithError(w.error().c_str());
    else
      state.counters["file_MB"] = static_cast<double>(w->size) / 1048576.0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload_bytes));
  state.counters["nodes"] = static_cast<double>(f.tree.size());
}
BENCHMARK(BM_IndexSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What a finished scan's save does while it holds the tree lock: the first reclaimable estimate and the
// copy of the index sections (target: below 50 ms for a million nodes); compressing and writing follow
// without the lock.
void BM_AfterScanHold(benchmark::State& state) {
  Fixture& f = fixture();
  kv::Header h = header_of(f.tree, f.disk_root);
  const std::vector<kv::Rule>& rules = kv::cleanup_rules();
  for (auto _ : state) {
    // The rules are matched over the whole tree with a fixed time and a callback that returns
    // false for every id.
    auto groups = kv::rules_match(f.tree, 0, rules, 1'700'000'000, [](uint32_t) { return false; });
    benchmark::DoNotOptimize(groups);
    auto snap = kv::index_snapshot(f.tree, h);
    if (!snap) state.SkipWithError(snap.error().c_str());
    benchmark::DoNotOptimize(snap);
  }
  state.counters["nodes"] = static_cast<double>(f.tree.size());
}
BENCHMARK(BM_AfterScanHold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexLoad(benchmark::State& state) {
  Fixture& f = fixture();
  // The index is written here, so the load does not depend on BM_IndexSave having run.
  if (!kv::write_index(f.base / "index", f.tree, header_of(f.tree, f.disk_root))) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = kv::read_index(f.base / "index", f.disk_root);
    f.best_load_ms = std::min(f.best_load_ms, ms_since(t0));
    // A load that fails or gives another node count marks the benchmark as skipped, but timing
    // continues.
    if (!r || r->tree.size() != f.tree.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload_bytes));
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The product's own parallel walk of the on-disk copy; answers the node count of the walked tree.
uint64_t walk(const std::string& root) {
  auto checked = kv::scan_root_check(root);
  if (!checked) return 0;
  // walk_scan fills checked->shared. A root that fails the check gives 0 nodes, which fails the
  // count test in the caller.
  kv::ScanSummary s = kv::walk_scan(checked->shared, checked->native_root, kv::ScanOptions{});
  return s.nodes;
}

void BM_WarmDirectoryWalk(benchmark::State& state) {
  Fixture& f = fixture();
  f.materialise();
  // One untimed walk first, so the timed walks read warm caches.
  walk(f.disk_root);  // warm the caches
  for (auto _ : state) {
    auto t0 = Clock::now();
    uint64_t n = walk(f.disk_root);
    f.best_walk_ms = std::min(f.best_walk_ms, ms_since(t0));
    // Both counts include the root. The entries counter below leaves it out.
    if (n != f.tree.size()) state.SkipWithError("the on-disk tree differs from the synthetic one");
  }
  state.counters["entries"] = static_cast<double>(f.tree.size() - 1);
}
BENCHMARK(BM_WarmDirectoryWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Google Benchmark's usual main is written out here so the fixture's best times can be
  // summarised after all runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = fixture();
  const double mb = static_cast<double>(f.payload_bytes) / 1048576.0;
  // MB of tree arrays divided by the best save time in seconds.
  if (f.best_save_ms < 1e300)
    std::printf("save %.0f ms (%.0f MB/s of tree arrays)\n", f.best_save_ms, mb / (f.best_save_ms / 1000.0));
  if (f.best_load_ms < 1e300)
    std::printf("load %.0f ms (%.0f MB/s of tree arrays)\n", f.best_load_ms, mb / (f.best_load_ms / 1000.0));
  // The ratio is printed only when both the load and the walk ran.
  if (f.best_load_ms < 1e300 && f.best_walk_ms < 1e300)
    std::printf("load / warm walk = %.3f (target below 0.1), %u nodes\n", f.best_load_ms / f.best_walk_ms,
                f.tree.size());
  return 0;
}
