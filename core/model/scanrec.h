// The shared record of one loaded scan: root, tree behind the tree lock, counters the scanners
// write and the progress thread reads, pacing and exclusion state of a walk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/model/tree.h"

namespace kv {

struct ExcludeMatcher;  // core/exclude.h

using Clock = std::chrono::steady_clock;

struct Pacing {
  std::optional<Clock::time_point> next_slot;  // absent: unpaced
  Clock::duration interval{};
};

struct ScanShared {
  std::string root;  // normalised absolute root path
  Clock::time_point start = Clock::now();

  std::mutex tree_lock;
  Tree tree;

  std::mutex current_lock;
  std::string current;

  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> alloc{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> elapsed_us{0};

  std::mutex pacing_lock;
  Pacing pacing;
  std::atomic<uint64_t> dirs_started{0};
  std::atomic<uint64_t> slept_us{0};

  std::mutex exclusions_lock;
  std::shared_ptr<const ExcludeMatcher> exclusions;
  std::atomic<uint64_t> excluded{0};

  std::atomic<uint64_t> work_total{0};
  std::atomic<uint64_t> work_done{0};

  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};  // set through scan_mark_done, which wakes the progress thread
  std::atomic<bool> lost{false};
  std::mutex done_lock;
  std::condition_variable done_cv;
};

// Marks the scan done and wakes whoever waits for its end, so the final progress follows at once.
void scan_mark_done(ScanShared& scan);
// Waits until the scan is done or `timeout` has passed; answers whether it is done.
bool scan_wait_done(ScanShared& scan, std::chrono::milliseconds timeout);

// A new record whose tree holds only the pending root folder named by `root`.
std::shared_ptr<ScanShared> scan_shared_new(std::string root, uint32_t root_mtime);

// The reply that announces a scan: {"scanId":..,"root":".."}.
struct ScanStarted {
  uint64_t scan_id = 0;
  std::string root;
};
std::string scan_started_json(const ScanStarted& s);

struct ScanOptions {
  uint64_t threads = 0;  // 0: automatic
  std::shared_ptr<const ExcludeMatcher> exclusions;
  uint32_t rate = 0;  // directories per second, 0: unpaced
  bool below_normal = false;
  bool root_nofollow = false;  // the root is a folder already in a tree: a link there is not followed
};

struct ScanJob {
  std::string native_root;  // exact byte path handed to the walker
  ScanOptions options;
  std::shared_ptr<ScanShared> shared;
  uint64_t scan_id = 0;
  bool use_mft = false;
};

}  // namespace kv
