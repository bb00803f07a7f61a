// The broken-file check of 10,000 mixed files against a 4-thread plain pread of the same bytes (target:
// at most 1.3 times the read), and small_stuff's walk over 100,000 empty folders (ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "core/model/categories.h"
#include "core/rules/finders.h"

namespace {

// Pictures, archives and cut files of 4 KB to 44 KB on tmpfs, made once; removed at exit.
struct MixedFiles {
  std::string dir;
  std::vector<kv::BrokenCandidate> records;
  // If mkdtemp fails, dir and records stay empty, and both benchmarks skip with an error.
  MixedFiles() {
    std::string tmpl = "/dev/shm/kv-bench-broken-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    std::mt19937_64 rng(7);
    const std::string png_head("\x89PNG\r\n\x1a\n", 8);
    // i % 4 picks the kind: 0 is png, 1 is jpg with bytes at both ends, 2 is gif ending in ';',
    // and 3 is zip, which keeps only the filler bytes.
    for (uint32_t i = 0; i < 10000; ++i) {
      // Sizes run from 4096 to 44,095 bytes, so the head and tail writes always fit.
      const size_t size = 4096 + rng() % 40000;
      std::string body(size, '\x5a');
      uint8_t kind = 0;
      std::string ext = "png";
      switch (i % 4) {
        case 0:
          body.replace(0, 8, png_head);
          break;
        case 1:
          body.replace(0, 3, "\xFF\xD8\xFF");
          body.replace(size - 2, 2, "\xFF\xD9");
          kind = 1, ext = "jpg";
          break;
        case 2:
          body.replace(0, 6, "GIF89a");
          body.back() = ';';
          kind = 2, ext = "gif";
          break;
        default:
          kind = kv::BROKEN_KIND_ZIP, ext = "zip";
      }
      const std::string path = dir + "/f" + std::to_string(i) + "." + ext;
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      // A file that cannot be created is left out of records, so there can be fewer than 10,000.
      if (fd < 0) continue;
      if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      }
      ::close(fd);
      records.push_back({path, i, kind});
    }
  }
  ~MixedFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const MixedFiles& mixed() {
  // The function static is built on first use and removed at program exit by ~MixedFiles.
  static const MixedFiles f;
  return f;
}

void BM_BrokenCheck(benchmark::State& state) {
  const auto& f = mixed();
  if (f.dir.empty()) return state.SkipWithError("no tmpfs folder at /dev/shm");
  for (auto _ : state) {
    kv::BrokenCounters c;
    // Fresh counters each iteration, and four threads as in the plain-read peer.
    benchmark::DoNotOptimize(kv::broken_run_pool(f.records, c, 4));
  }
  state.counters["files"] = f.records.size();
}
BENCHMARK(BM_BrokenCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: four threads reading the same bytes the check reads (whole pictures, an archive's tail).
void BM_PlainRead4Threads(benchmark::State& state) {
  const auto& f = mixed();
  if (f.dir.empty()) return state.SkipWithError("no tmpfs folder at /dev/shm");
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        std::vector<char> buf;
        // The atomic counter hands each index to exactly one thread. Each thread keeps its own
        // buffer across files.
        for (size_t i; (i = next.fetch_add(1)) < f.records.size();) {
          const int fd = ::open(f.records[i].path.c_str(), O_RDONLY);
          if (fd < 0) continue;
          const off_t size = ::lseek(fd, 0, SEEK_END);
          // A zip reads its last min(size, 65557) bytes. Other kinds read the whole file, since
          // want equals size and the offset is 0.
          const off_t want = f.records[i].kind == kv::BROKEN_KIND_ZIP ? std::min<off_t>(size, 65557) : size;
          buf.resize(static_cast<size_t>(want));
          benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), size - want));
          ::close(fd);
        }
      });
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_PlainRead4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallStuffEmptyFolders(benchmark::State& state) {
  static const kv::Tree t = [] {
    kv::Tree tree;
    kv::Node root;
    // The low bits hold the name length, 4 for "root", matching how push_node in index_bench packs
    // name.size() into flags.
    root.flags = kv::FLAG_DIR | 4;
    tree.names = "root";
    tree.nodes.push_back(root);
    tree.nodes[0].first_child = 1;
    // The 100,000 empty folders all hang off the root. child_count is set after they are appended.
    for (int i = 0; i < 100000; ++i) kv::bench::push_child(tree, 0, true, "d" + std::to_string(i), 0, 0);
    tree.nodes[0].child_count = 100000;
    return tree;
  }();
  // The class map is built once, outside the timed loop.
  const std::vector<uint8_t> classes = kv::folder_class_map(t, 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kv::small_stuff_collect(t, 0, classes, [&](uint32_t id) { return kv::tree_id_state_filter(t, id); }));
}
BENCHMARK(BM_SmallStuffEmptyFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
