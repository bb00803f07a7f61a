// The similar-pictures job thread and the status-time regrouping shared by the picture and video
// searches: group the stored fingerprints at the asked threshold, reuse the last grouping while the
// threshold stays, and build the rows under the tree lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/state.h"
#include "core/dupes/mediahash.h"
#include "core/dupes/simjob.h"
#include "core/dupes/simresult.h"

namespace kv::app {

// The data folder's image-hash-cache.json.
std::string image_cache_path();

// The body of a similar-pictures job's own thread: candidates under the tree lock, then fingerprints
// through the cache, the "[simimages]" line and the finished record.
void sim_images_job(std::shared_ptr<ScanShared> scan, std::shared_ptr<SimJob<MediaHash>> job,
                    uint64_t min_size, uint32_t id);

// Rows of the first groups from the tree, under its lock ("sim_rows").
SimMediaResult sim_result_build(const std::shared_ptr<ScanShared>& scan,
                                const std::vector<std::vector<SimMember>>& groups, SimSequencePart sequences,
                                uint64_t files);

// A grouping of one fingerprint list at one threshold, before the rows.
struct SimGrouped {
  std::vector<std::vector<SimMember>> groups;
  SimSequencePart sequences;
  uint64_t files = 0;
};

// The status of a job with its counters read as they stand.
template <class T>
SimStatus sim_status_of(SimJob<T>& job, std::optional<SimMediaResult> result) {
  SimStatus s;
  s.running = job.running.load();
  sim_progress_into(*job.progress, s);
  s.stage = 0;
  {
    std::lock_guard hold(job.elapsed_lock);
    s.elapsed_ms = job.elapsed_ms;
  }
  s.result = std::move(result);
  return s;
}

// The regrouping both media status commands run: `group(fingerprints, threshold)` gives a SimGrouped
// and runs under the record's result lock; each fresh grouping logs its "[simgroups]" line and is
// kept for the next call at the same threshold.
template <class T, class Group>
SimStatus sim_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<T>& job, uint32_t threshold,
                      const Group& group) {
  std::optional<SimMediaResult> result;
  if (!job.running.load()) {
    {
      std::lock_guard hold(job.grouping_lock);
      if (job.last_grouping && job.last_grouping->first == threshold) result = job.last_grouping->second;
    }
    if (!result) {
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<SimGrouped> grouped;
      {
        std::lock_guard hold(job.result_lock);
        if (job.result) grouped = group(*job.result, threshold);
      }
      if (grouped) {
        result = sim_result_build(scan, grouped->groups, std::move(grouped->sequences), grouped->files);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        log_line("simgroups", sim_groups_line_text(threshold, result->total_groups, ms));
        std::lock_guard hold(job.grouping_lock);
        job.last_grouping.emplace(threshold, *result);
      }
    }
  }
  return sim_status_of(job, std::move(result));
}

// Installs a new job of the slot's kind for scan `scan_id` (cancelling the one it replaces) and runs
// `body(job)` on a thread of its own, never joined. The error: the thread could not be made.
template <class T, class Body>
std::expected<void, std::string> sim_job_start(SimSlot<T>& slot, uint64_t scan_id, Body body) {
  auto job = sim_job_new<T>(scan_id);
  slot.install(job);
  try {
    std::thread([job, body = std::move(body)] { body(job); }).detach();
  } catch (const std::system_error& e) {
    sim_job_finish(*job, {});
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

SimStatus sim_media_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<MediaHash>& job,
                            uint32_t threshold);

// With KORVELUND_TEST_HOOKS=1, sleeps for the milliseconds the variable names (below 10 s), so a test
// can look at a job while it runs.
void test_hook_pause(const char* variable);

}  // namespace kv::app
