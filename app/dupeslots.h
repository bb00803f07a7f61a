// The process-wide slots of the duplicate and similar-media jobs: each holds its kind's latest job
// record, and a new start cancels the record it replaces. Also where the hash cache file lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dupes/dupes.h"
#include "core/dupes/dupespage.h"
#include "core/model/rows.h"

namespace kv::app {

// The data folder's hash-cache.bin; the folder is not created.
std::string hash_cache_path();

struct DupesResult {
  DupesSplit split;
  double elapsed_ms = 0;
  std::vector<uint8_t> class_map;
  uint64_t scan_id = 0;
};

struct DupesShared {
  std::shared_ptr<DupesProgress> progress = std::make_shared<DupesProgress>();
  std::mutex lock;  // guards result
  std::optional<DupesResult> result;
  std::atomic<bool> running{false};
};

struct DupesSlot {
  std::mutex lock;  // held only to read or replace `job` and to set a cancel flag
  std::shared_ptr<DupesShared> job;
};

// The slot's record, an idle one on first use.
std::shared_ptr<DupesShared> dupes_slot_get(DupesSlot& slot);
// Cancels the record in the slot and puts `next` in its place.
void dupes_slot_install(DupesSlot& slot, std::shared_ptr<DupesShared> next);
void dupes_slot_cancel(DupesSlot& slot);

struct DupFolderResult {
  std::vector<ListRow> rows;
  std::vector<std::string> paths;
  uint64_t size = 0;
  uint64_t files = 0;
};

struct DupFoldersJob {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<DupesProgress> progress = std::make_shared<DupesProgress>();
  uint64_t scan_id = 0;
  std::mutex lock;  // guards elapsed_ms and result
  std::optional<double> elapsed_ms;
  std::optional<std::vector<DupFolderResult>> result;
  std::atomic<bool> running{true};
};

// A slot of one job kind: the latest start's record, empty before the first.
template <class Job>
struct JobSlot {
  std::mutex lock;
  std::shared_ptr<Job> job;

  // Cancels the record in the slot and puts `next` in its place.
  void install(std::shared_ptr<Job> next) {
    std::lock_guard hold(lock);
    if (job) job->progress->cancel.store(true);
    job = std::move(next);
  }
  // The record when it belongs to scan `scan_id`.
  std::shared_ptr<Job> of_scan(uint64_t scan_id) {
    std::lock_guard hold(lock);
    return job && job->scan_id == scan_id ? job : nullptr;
  }
};

struct JobSlots {
  DupesSlot dupes;
  JobSlot<DupFoldersJob> dup_folders;
};

}  // namespace kv::app
