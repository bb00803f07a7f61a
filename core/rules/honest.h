// The job that asks the file system for link counts below each rule's matches, so that a rule's
// figure is what deleting its matches really frees. One job per (scan id, generation, tag marks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/model/tree.h"

namespace kv {

struct HonestJob {
  uint64_t scan_id = 0;
  uint64_t generation = 0;
  uint64_t tags_version = 0;
  std::mutex finished_lock;
  std::condition_variable finished_cv;
  bool finished = false;
  std::mutex result_lock;
  std::optional<std::map<std::string, uint64_t>> result;  // rule id -> bytes really freed
};

// Takes a private copy of a complete tree. Until link counts are asked for, the job ends at once
// without a result, so no total is ever claimed to be hard-link-aware.
std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree);

}  // namespace kv
