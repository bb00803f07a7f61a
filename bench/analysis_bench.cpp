// The analyses over a tree of a million nodes (target: each below 50 ms on one core, since they run under
// the tree lock), and the owners job's lookups of 100,000 files on tmpfs against a one-thread lstat loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_tree.h"
#include "core/views/analyses.h"
#include "core/views/owners.h"
#include "platform/owner.h"

namespace {

const kv::Tree& million() {
  static const kv::Tree t = kv::bench::level_tree({100, 100, 100});
  return t;
}

void BM_TypeBreakdown(benchmark::State& state) {
  // The tree is built by million()'s first call inside the timed loop, so that first iteration
  // includes the build.
  for (auto _ : state) benchmark::DoNotOptimize(kv::type_breakdown(million(), 0));
  state.counters["nodes"] = million().size();
}
BENCHMARK(BM_TypeBreakdown)->Unit(benchmark::kMillisecond);

void BM_AgeBuckets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kv::age_buckets(million(), 0, kv::now_unix_seconds()));
}
BENCHMARK(BM_AgeBuckets)->Unit(benchmark::kMillisecond);

void BM_TopFiles(benchmark::State& state) {
  // The 500 largest files under the root, with both filters left empty.
  for (auto _ : state) benchmark::DoNotOptimize(kv::top_files(million(), 0, 500, {}, {}));
}
BENCHMARK(BM_TopFiles)->Unit(benchmark::kMillisecond);

// 100,000 files on tmpfs, made once; the folder is removed at exit.
struct TmpfsFiles {
  std::string dir;
  kv::Tree tree;
  TmpfsFiles() {
    std::string tmpl = "/dev/shm/kv-bench-owners-XXXXXX";
    // When no temporary folder can be made, dir stays empty and both benchmarks below skip with an
    // error.
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    kv::Node root;
    // The low bits of flags hold the name length, as in push_child, and the root's name is the
    // absolute folder path placed at the start of names.
    root.flags = kv::FLAG_DIR | static_cast<uint16_t>(dir.size());
    tree.names = dir;
    tree.nodes.push_back(root);
    // push_child appends in order, so the 100,000 files take ids 1 to 100,000, matching
    // first_child and child_count.
    tree.nodes[0].first_child = 1;
    tree.nodes[0].child_count = 100000;
    for (int i = 0; i < 100000; ++i) {
      const std::string name = "f" + std::to_string(i);
      const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
      // A failed create is ignored; the node is still added, and its lookup will simply fail.
      if (fd >= 0) ::close(fd);
      // Each file gets size 1 and kind 0.
      kv::bench::push_child(tree, 0, false, name, 1, 0);
    }
  }
  ~TmpfsFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const TmpfsFiles& tmpfs_files() {
  // Static, so the files are made once, shared by both benchmarks and removed by the destructor at
  // program exit.
  static const TmpfsFiles f;
  return f;
}

void BM_OwnersLookup(benchmark::State& state) {
  const auto& f = tmpfs_files();
  if (f.dir.empty()) return state.SkipWithError("no tmpfs folder at /dev/shm");
  for (auto _ : state) {
    kv::OwnersProgress p;
    benchmark::DoNotOptimize(kv::owners_collect(f.tree, 0, p, kv::file_owner_uid, kv::account_name_of_uid));
  }
  state.counters["files"] = 100000;
}
// Wall-clock time is used so both benchmarks are compared the same way, whatever threads do the
// work.
BENCHMARK(BM_OwnersLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneThreadLstatLoop(benchmark::State& state) {
  const auto& f = tmpfs_files();
  if (f.dir.empty()) return state.SkipWithError("no tmpfs folder at /dev/shm");
  for (auto _ : state) {
    uint64_t uids = 0;
    for (int i = 0; i < 100000; ++i) {
      struct stat st {};
      // The same 100,000 paths as the tree, built the same way. Summing the uids keeps the lstat
      // calls from being optimised away.
      if (::lstat((f.dir + "/f" + std::to_string(i)).c_str(), &st) == 0) uids += st.st_uid;
    }
    benchmark::DoNotOptimize(uids);
  }
}
BENCHMARK(BM_OneThreadLstatLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
