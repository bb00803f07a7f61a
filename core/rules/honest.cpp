/*
 * Runs the hard-link-aware totals as a background job. honest_job_start builds a key from the scan
 * id, the tree generation and the tag version; the shared slot either returns the job with that
 * key or installs a new one and starts a detached thread on the tree copy. The thread matches the
 * clean-up rules from node 0, skipping nodes tagged keep, then measures each group with link
 * counts while updating the job's progress. It merges the rows back by rule id, and callers read
 * the result after honest_job_wait.
 */
#include "core/rules/honest.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/jobslot.h"
#include "core/base/log.h"

namespace kv {

namespace {

// A function-local static, so the one slot for the whole process is built on first use.
JobSlot<HonestKey, HonestJob>& slot() {
  static JobSlot<HonestKey, HonestJob> s;
  return s;
}

// The tree arrives by value and is moved in, so the thread reads its own copy while the caller
// goes on.
void honest_thread(Tree tree, std::shared_ptr<HonestJob> job) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<Rule>& rules = cleanup_rules();
  const TagMap& tags = tree.tags;
  const auto groups =
      rules_match(tree, 0, rules, unix_seconds(), [&](uint32_t id) { return keep_tag_filter(tags, id); });
  // Link plans and measured rows stay in the same order as the groups, which honest_merge relies
  // on when it pairs them by position.
  const auto plans = link_groups(tree, honest_items(groups), kLinkQueryCap);
  const auto rows = measure_plans(plans, job->progress, stat_link_count);
  auto map = honest_merge(groups, rows, rules);
  uint64_t listed = 0, freed = 0;
  for (const auto& [id, c] : map) {
    listed += c.listed;
    freed += c.freed;
  }
  log_line(
      "honest",
      fmt::format("{} link counts in {:.0f} ms: listed {:.2f} GB, really frees {:.2f} GB",
                  job->progress.checked.load(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                  static_cast<double>(listed) / 1073741824.0, static_cast<double>(freed) / 1073741824.0));
  // A stopped job leaves result unset, so a reader never gets totals from a cancelled run.
  job_end(*job, [&] {
    if (!job->progress.stop.load()) job->result = std::move(map);
    job->running.store(false);
  });
}

}  // namespace

std::shared_ptr<HonestJob> honest_job_start(uint64_t scan_id, Tree tree) {
  const HonestKey key{scan_id, tree.generation, tree.tags_seen_version};
  auto [job, made] = slot().get_or_install(key);
  // Same key: the running or finished job is shared and no second thread starts.
  if (!made) return job;
  log_line("honest", fmt::format("start job for scan {} generation {} marks {}", key.scan_id, key.generation,
                                 key.tags_version));
  std::thread(honest_thread, std::move(tree), job).detach();
  return job;
}

std::shared_ptr<HonestJob> honest_job_current() {
  return slot().current();
}

void honest_job_wait(HonestJob& job) {
  job_wait_ended(job);
}

bool keep_tag_filter(const TagMap& tags, uint32_t id) {
  auto it = tags.find(id);
  return it != tags.end() && it->second == TAG_KEEP;
}

std::vector<std::vector<uint32_t>> honest_items(const std::vector<RuleGroup>& groups) {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(groups.size());
  for (const RuleGroup& g : groups) out.push_back(g.ids);
  return out;
}

std::map<std::string, HonestCounts> honest_merge(const std::vector<RuleGroup>& groups,
                                                 const std::vector<HonestCounts>& rows,
                                                 const std::vector<Rule>& rules) {
  std::map<std::string, HonestCounts> out;
  // Pairs by position and stops at the shorter list; if two rules share an id, the later row wins.
  for (size_t i = 0; i < groups.size() && i < rows.size(); ++i) out[rules[groups[i].rule].id] = rows[i];
  return out;
}

}  // namespace kv
