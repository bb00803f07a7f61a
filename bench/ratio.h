// Runs the registered benchmarks and prints, for each pair, one benchmark's time over another's
// measured in the same run, with its target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kv::bench {

struct Ratio {
  std::string what, over, label;
  double target;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  struct Times : benchmark::ConsoleReporter {
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) real[r.benchmark_name()] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& r : ratios) {
    auto a = reporter.real.find(r.what), b = reporter.real.find(r.over);
    if (a != reporter.real.end() && b != reporter.real.end() && b->second > 0)
      std::printf("%s: %.2f (target <= %.1f)\n", r.label.c_str(), a->second / b->second, r.target);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
