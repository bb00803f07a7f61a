// The similar-pictures job thread and the status-time regrouping shared by the picture and video
// searches: group the stored fingerprints at the asked threshold, reuse the last grouping while the
// threshold stays, and build the rows under the tree lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/state.h"
#include "core/dupes/mediahash.h"
#include "core/dupes/simimages.h"
#include "core/dupes/simjob.h"
#include "core/dupes/simresult.h"
#include "core/model/categories.h"

namespace kv::app {

// The data folder's image-hash-cache.json.
std::string image_cache_path();

// The body of a similar-pictures job's own thread: candidates under the tree lock, then fingerprints
// through the cache, the "[simimages]" line and the finished record.
void sim_images_job(std::shared_ptr<ScanShared> scan, std::shared_ptr<SimJob<MediaHash>> job,
                    uint64_t min_size, uint32_t id);

// The body both media jobs share: the candidates of `extensions` below `id` under the tree lock, then
// `hash(items, progress)` (cache load, fingerprints, cache save), the `line(items, found, progress)` line
// under `tag`, and the finished record. A node no longer in the tree finishes empty.
template <class T, class Hash, class Line>
void sim_media_job(const std::shared_ptr<ScanShared>& scan, SimJob<T>& job, uint64_t min_size, uint32_t id,
                   std::span<const std::string_view> extensions, const char* lock_name, const char* tag,
                   Hash hash, Line line) {
  std::vector<T> found;
  try {
    std::vector<MediaItem> items;
    {
      TreeGuard guard = lock_tree(scan, lock_name);
      const Tree& tree = guard.tree();
      if (!tree.has(id)) {
        sim_job_finish(job, {});
        return;
      }
      // Classes only from the searched folder down: a file root takes its folder's.
      const uint32_t start =
          tree.nodes[id].is_dir() || tree.nodes[id].parent == NO_NODE ? id : tree.nodes[id].parent;
      items = media_candidates(tree, id, folder_class_map(tree, start), min_size, extensions);
    }
    found = hash(items, *job.progress);
    log_line(tag, line(items, found, *job.progress));
  } catch (const std::exception& e) {
    log_line(tag, fmt::format("search failed: {}", e.what()));
    found.clear();
  }
  sim_job_finish(job, std::move(found));
}

// Rows of the first groups from the tree, under its lock ("sim_rows").
SimMediaResult sim_result_build(const std::shared_ptr<ScanShared>& scan,
                                const std::vector<std::vector<SimMember>>& groups, SimSequencePart sequences,
                                uint64_t files);

// The status of a job with its counters read as they stand.
template <class T>
SimStatus sim_status_of(SimJob<T>& job, std::optional<SimMediaResult> result) {
  return SimStatus{sim_status_head(job), std::move(result)};
}

// The regrouping both media status commands run once the job is over: `base(fingerprints)` gives what
// every threshold shares (worked out once and kept), `group(fingerprints, excluded, threshold)` the
// groups as members. Each fresh grouping logs its "[simgroups]" line and is kept for the next call at
// the same threshold.
template <class T, class Base, class Group>
SimStatus sim_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<T>& job, uint32_t threshold,
                      const Base& base, const Group& group) {
  std::optional<SimMediaResult> result;
  // Once `running` reads cleared, the result is stored and never written again: no lock to read it.
  if (!job.running.load() && job.result) {
    const std::vector<T>& items = *job.result;
    std::shared_ptr<const SimGroupingBase> shared;
    {
      std::lock_guard hold(job.grouping_lock);
      if (job.last_grouping && job.last_grouping->first == threshold) result = job.last_grouping->second;
      shared = job.grouping_base;
    }
    if (!result) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!shared) {
        shared = std::make_shared<const SimGroupingBase>(base(items));
        std::lock_guard hold(job.grouping_lock);
        if (!job.grouping_base) job.grouping_base = shared;
      }
      result =
          sim_result_build(scan, group(items, shared->excluded, threshold), shared->sequences, items.size());
      log_line("simgroups", sim_groups_line_text(threshold, result->total_groups, ms_since(t0)));
      std::lock_guard hold(job.grouping_lock);
      job.last_grouping.emplace(threshold, *result);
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

// Under the test hooks, sleeps for the milliseconds the variable names (below 10 s), so a test can look
// at a job while it runs.
void test_hook_pause(const char* variable);

}  // namespace kv::app
