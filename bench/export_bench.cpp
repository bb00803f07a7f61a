// CSV and XLSX export of a million-row, six-column table against a floor measured in the same run:
// the cells' decimal and text bytes appended to one buffer. Targets: CSV ≤ 2×, XLSX ≤ 4× the floor.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <random>

#include "core/export/csv.h"
#include "core/export/workbook.h"
#include "ratio.h"

namespace {

constexpr size_t kRows = 1'000'000;

const kv::Table& big_table() {
  // The static lambda builds the table once per process, outside any timed loop. All three
  // benchmarks share it.
  static const kv::Table t = [] {
    kv::Table t;
    t.title = "匯出";
    t.columns = {{"名稱", kv::ColumnKind::Text},     {"路徑", kv::ColumnKind::Text},
                 {"大小", kv::ColumnKind::Bytes},    {"檔案數", kv::ColumnKind::Count},
                 {"修改日期", kv::ColumnKind::Date}, {"類型", kv::ColumnKind::Text}};
    std::mt19937_64 rng(7);
    const char* types[] = {"影片", "圖片", "文件", "其他"};
    t.rows.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      std::string name = "File_" + std::to_string(rng() % 10'000'000) + ".dat";
      std::string path = "/home/user/Documents/Projects/" + name;
      // Three years of modification times.
      uint64_t mtime = 1'600'000'000 + rng() % (3 * 365 * 86400ULL);
      // Sizes fall below 2^34 and counts below 1000. Numbers are stored as uint64_t cells and the
      // rest as strings.
      t.rows.push_back({kv::Cell(std::move(name)), kv::Cell(std::move(path)), kv::Cell(rng() % (1ULL << 34)),
                        kv::Cell(rng() % 1000), kv::Cell(mtime), kv::Cell(std::string(types[rng() % 4]))});
    }
    return t;
  }();
  return t;
}

std::string floor_bytes(const kv::Table& t) {
  std::string out;
  // A uint64_t has at most 20 decimal digits, so to_chars always fits in buf.
  char buf[20];
  for (const auto& row : t.rows) {
    for (const auto& c : row) {
      // Any cell that does not hold uint64_t is read as a string. The floor has only these two
      // cases.
      if (const auto* n = std::get_if<uint64_t>(&c)) {
        auto r = std::to_chars(buf, buf + sizeof buf, *n);
        out.append(buf, r.ptr);
      } else {
        out += std::get<std::string>(c);
      }
    }
  }
  return out;
}

void report_peak(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives MiB. It is the peak of the
  // whole process, including the table and earlier benchmarks.
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Floor(benchmark::State& state) {
  const auto& t = big_table();
  for (auto _ : state) benchmark::DoNotOptimize(floor_bytes(t));
  // One item is one row.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  report_peak(state);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

void BM_CsvWrite(benchmark::State& state) {
  const auto& t = big_table();
  for (auto _ : state) benchmark::DoNotOptimize(kv::csv_write(t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  report_peak(state);
}
BENCHMARK(BM_CsvWrite)->Unit(benchmark::kMillisecond);

void BM_XlsxExport(benchmark::State& state) {
  const auto& t = big_table();
  for (auto _ : state) benchmark::DoNotOptimize(kv::xlsx_export(t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  report_peak(state);
}
BENCHMARK(BM_XlsxExport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each export's time is divided by BM_Floor's and checked against the limit given: 2.0 for CSV
  // and 4.0 for XLSX.
  return kv::bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_CsvWrite", "BM_Floor", "csv_write / floor", 2.0},
                                        {"BM_XlsxExport", "BM_Floor", "xlsx_export / floor", 4.0},
                                    });
}
