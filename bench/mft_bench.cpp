// Parsing master-file-table chunks: one 8 MiB chunk of 8192 synthetic file records (times, a Win32
// name, resident or non-resident data, every fourth a hard link) through fixup, parse and name choice.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/scan/mftread.h"
#include "tests/fixtures/mft_records.h"

namespace {

constexpr size_t kRecords = 8192;

// A fixed seed makes every run parse the same chunk. Each name is "file_", then one to 20 copies
// of a single random letter, then ".dat", e.g. "file_kkk.dat".
std::vector<uint8_t> synthetic_chunk() {
  std::mt19937 rng(7);
  std::vector<uint8_t> chunk;
  chunk.reserve(kRecords * 1024);
  for (size_t i = 0; i < kRecords; ++i) {
    std::u16string name =
        u"file_" + std::u16string(1 + rng() % 20, u'a' + static_cast<char16_t>(rng() % 26)) + u".dat";
    std::vector<uint8_t> rec;
    // Every fourth record is assembled by hand with a standard-information value, two name values
    // (the second suffixed "-link") and non-resident data. The rest come from plain_file_record
    // with a random size under 4000.
    if (i % 4 == 0) {
      kv::test::RecordBuilder r;
      r.resident(0x10, kv::test::std_info_value(kv::test::unix_to_filetime(1700000000), 0x20));
      r.resident(0x30, kv::test::file_name_value(5 + rng() % 1000, 1, name));
      r.resident(0x30, kv::test::file_name_value(5 + rng() % 1000, 1, name + u"-link"));
      r.nonresident(0x80, 0, {0x21, 0x10, 0x00, 0x10, 0x00}, 65536, 60000);
      rec = r.finish();
    } else {
      rec = kv::test::plain_file_record(5 + rng() % 1000, name, rng() % 4000);
    }
    chunk.insert(chunk.end(), rec.begin(), rec.end());
  }
  return chunk;
}

void BM_ParseChunk(benchmark::State& state) {
  // The chunk is built once, outside the timed loop.
  const std::vector<uint8_t> pristine = synthetic_chunk();
  std::vector<uint8_t> work(pristine.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), pristine.data(), pristine.size());  // the fixup works in place
    state.ResumeTiming();
    kv::MftChunkResult r = kv::mft_parse_chunk(work.data(), work.size(), 0, 1024, 512, 0);
    benchmark::DoNotOptimize(r.records.data());
  }
  // Rate counter: records parsed over all iterations divided by the measured time.
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(pristine.size()) * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
