// The compression estimate on 2,000 files of 1 MiB (half text-like, half random) against `lz4 -1` over
// the same bytes, in the same run. Target: at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/ops/compress.h"
#include "ratio.h"

namespace {

constexpr int kFiles = 2000;
// 2,000 files of 1,048,576 bytes each, about 2 GiB written once per run.
constexpr size_t kFileSize = 1 << 20;

struct Fixture {
  std::string dir;
  bool ok = false;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-compressbench-XXXXXX").string();
    // On failure dir stays empty and ok stays false, so both benchmarks skip.
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    std::mt19937_64 rng(7);
    static const char* words[] = {"size ", "folder ", "cache ", "log ", "2026-12-16 ", "INFO ", "data ", "\n"};
    // One buffer is reused for every file. The generator keeps advancing, so each file's random
    // halves differ.
    std::string file(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      // Every other 64 KiB block is words, the rest random: the estimate sees both kinds in each file.
      for (size_t block = 0; block < kFileSize; block += 65536) {
        char* p = file.data() + block;
        if ((block / 65536) % 2 == 0) {
          size_t k = 0;
          // Words are written until the block is full; the last word is cut off at the 65,536-byte
          // boundary.
          while (k < 65536) {
            const char* w = words[rng() % 8];
            for (; *w && k < 65536; ++w) p[k++] = *w;
          }
        } else {
          // 65,536 is a multiple of 8, so each 8-byte copy stays inside the block.
          for (size_t k = 0; k < 65536; k += 8) {
            uint64_t v = rng();
            std::memcpy(p + k, &v, 8);
          }
        }
      }
      // 100 files per sub-folder, giving folders d0 to d19.
      std::string sub = dir + "/d" + std::to_string(i / 100);
      std::filesystem::create_directories(sub);
      std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary)
          .write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    // ok is set only after the loop has run for every file.
    ok = true;
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CompressEstimate(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no fixture folder");
    return;
  }
  for (auto _ : state) {
    auto e = kv::compress_estimate_run(f.dir);
    // A run that sampled fewer files than were written is not counted as a valid time.
    if (e.sampled_files != kFiles) state.SkipWithError("not every file was sampled");
    benchmark::DoNotOptimize(e.alloc_after);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_CompressEstimate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lz4Tool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok || std::system("command -v lz4 >/dev/null") != 0) {
    state.SkipWithError("lz4 is not installed");
    return;
  }
  // Pipes every file's bytes through lz4 -1 and discards the output, so the tool reads and
  // compresses the same 2,000 files. The folder path is single-quoted for the shell.
  std::string cmd = "find '" + f.dir + "' -type f -print0 | xargs -0 cat | lz4 -1 -c >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lz4 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Lz4Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The pair is matched by the real-time result names, and the estimate must take at most 1.5
  // times the lz4 run.
  return kv::bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_CompressEstimate/real_time", "BM_Lz4Tool/real_time",
                                         "compress_estimate_run / lz4 -1", 1.5},
                                    });
}
