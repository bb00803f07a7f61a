#include "core/rules/honest.h"

namespace kv {

std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree) {
  auto job = std::make_shared<HonestJob>();
  job->scan_id = scan_id;
  job->generation = tree.generation;
  job->tags_version = tree.tags_seen_version;
  job->finished = true;
  return job;
}

}  // namespace kv
