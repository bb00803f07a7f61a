// The fast scan route against the walk: one NTFS image of 200,000 files (made with mkntfs and filled
// through ntfs-3g once, then kept with the build), mounted read-only, scanned both ways from the same
// mount. Prints both times and the walk / route ratio; the route is meant to be at least 3x faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/scan/mfttree.h"
#include "core/scan/walk.h"
#include "tests/fixtures/ntfs_image.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200'000;

void fill(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % 200)) / ("s" + std::to_string(i % 7));
    if (i < 1400) fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << std::string(i % 300, 'x');
  }
}

std::string g_mount;
double g_route_s = 0, g_walk_s = 0;

void BM_MftRoute(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kv::mft_scan(g_mount, 8, 8, nullptr);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->first.nodes.data());
  }
}

void BM_Walk(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = kv::scan_root_check(g_mount);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
    kv::ScanSummary s = kv::walk_scan(checked->shared, checked->native_root, kv::ScanOptions{});
    benchmark::DoNotOptimize(s.nodes);
  }
}

struct Recorder : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double s = r.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
      if (r.benchmark_name().starts_with("BM_MftRoute")) g_route_s = s;
      if (r.benchmark_name().starts_with("BM_Walk")) g_walk_s = s;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto image = kv::test::ntfs_image("bench-200k-v1", 768, fill, &why);
  if (!image) return std::fprintf(stderr, "no NTFS image: %s\n", why.c_str()), 1;
  auto mnt = kv::test::NtfsMount::mount(image->image, &why);
  if (!mnt) return std::fprintf(stderr, "no mount: %s\n", why.c_str()), 1;
  g_mount = mnt->path();
  benchmark::RegisterBenchmark("BM_MftRoute", BM_MftRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Walk", BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_route_s > 0) std::printf("walk / MFT route: %.2fx (target at least 3x)\n", g_walk_s / g_route_s);
  return 0;
}
