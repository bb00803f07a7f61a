// The job record shared by the similar-folder, similar-picture and similar-video searches, and the
// process-wide slot of each kind: a start installs a new record and cancels the one it replaces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/dupes/simresult.h"

namespace kv {

struct SimProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint8_t> stage{0};  // folder job only
  std::atomic<bool> cancelled{false};
};

template <class T>
struct SimJob {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<SimProgress> progress = std::make_shared<SimProgress>();
  uint64_t scan_id = 0;
  std::mutex elapsed_lock;
  std::optional<double> elapsed_ms;
  std::mutex result_lock;
  std::optional<std::vector<T>> result;  // set once, before `running` clears; unchanged after
  std::mutex grouping_lock;
  // Pictures and videos: the last threshold and its result, and what every threshold shares.
  std::optional<std::pair<uint32_t, SimMediaResult>> last_grouping;
  std::shared_ptr<const SimGroupingBase> grouping_base;
  std::atomic<bool> running{true};
};

template <class T>
std::shared_ptr<SimJob<T>> sim_job_new(uint64_t scan_id) {
  auto job = std::make_shared<SimJob<T>>();
  job->scan_id = scan_id;
  return job;
}

// Stores the result, then the duration, then clears `running`: whoever sees it cleared finds both.
template <class T>
void sim_job_finish(SimJob<T>& job, std::vector<T> result) {
  {
    std::lock_guard hold(job.result_lock);
    job.result = std::move(result);
  }
  const double ms = ms_since(job.started);
  {
    std::lock_guard hold(job.elapsed_lock);
    job.elapsed_ms = ms;
  }
  job.running.store(false);
}

// Running first: a head that reads it cleared finds the duration (and the result) stored.
template <class T>
SimStatusHead sim_status_head(SimJob<T>& job) {
  SimStatusHead s;
  s.running = job.running.load();
  const SimProgress& p = *job.progress;
  s.stage = p.stage.load();
  s.done = p.done.load();
  s.total = p.total.load();
  s.read_bytes = p.read_bytes.load();
  s.cache_hits = p.cache_hits.load();
  s.cancelled = p.cancelled.load();
  std::lock_guard hold(job.elapsed_lock);
  s.elapsed_ms = job.elapsed_ms;
  return s;
}

template <class T>
struct SimSlot {
  std::mutex lock;
  std::shared_ptr<SimJob<T>> job;

  void install(std::shared_ptr<SimJob<T>> next) {
    std::lock_guard hold(lock);
    if (job) job->progress->cancelled.store(true);
    job = std::move(next);
  }
  void cancel() {
    std::lock_guard hold(lock);
    if (job) job->progress->cancelled.store(true);
  }
  // The slot's job when it belongs to scan `scan_id`.
  std::shared_ptr<SimJob<T>> of_scan(uint64_t scan_id) {
    std::lock_guard hold(lock);
    return job && job->scan_id == scan_id ? job : nullptr;
  }
};

}  // namespace kv
