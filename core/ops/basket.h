// The clean-up basket: one file of full paths per scan root in the data folder, mapped to and from
// the node ids of whatever scan of that root is loaded, and the one current job that counts what
// deleting a selection would really free with hard links taken into account.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/tree.h"
#include "core/ops/links.h"
#include "core/views/tags.h"

namespace kv {

struct SavedBasket {
  std::string root;  // as the scan held it
  std::vector<std::string> paths;
  uint64_t saved_at = 0;
  bool operator==(const SavedBasket&) const = default;
};

// "{16 hex digits of FNV-1a-64 over tag_key(root)}.json"
std::string basket_file_name(std::string_view root);
std::filesystem::path basket_file_path(const std::filesystem::path& folder, std::string_view root);
// One compact line, keys root, paths, saved_at; no final line break.
std::string basket_text(const SavedBasket& saved);
// Every key once, saved_at a non-negative integer; other keys are ignored.
std::optional<SavedBasket> basket_parse(std::string_view text);
// The stored basket of the root, or the empty one for a missing, damaged or foreign file.
SavedBasket basket_load(const std::filesystem::path& folder, std::string_view root);
// An empty list deletes the file; a save goes through a temporary file and a rename. The error is the
// system's text.
std::expected<void, std::string> basket_write(const std::filesystem::path& folder, std::string_view root,
                                              const std::vector<std::string>& paths, uint64_t saved_at);

// Caller holds the tree lock for these three.
std::vector<std::string> basket_paths_of_ids(const Tree& tree, const std::vector<uint32_t>& ids);
// (ids found, count of paths that found nothing or a removed node)
std::pair<std::vector<uint32_t>, uint64_t> basket_ids_from_paths(const Tree& tree,
                                                                 const std::vector<std::string>& paths);
// (not kept, kept), both in input order.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> split_kept(const std::vector<uint32_t>& ids,
                                                                   const Tree& tree, const TagMap& keep);

// ---- the free-space job ----

struct BasketKey {
  uint64_t scan_id = 0;
  uint64_t generation = 0;
  std::vector<uint32_t> ids;  // top-level ids, ascending
  bool operator==(const BasketKey&) const = default;
};

struct BasketJob {
  BasketKey key;
  StatProgress progress;
  std::mutex result_lock;  // guards result and ended
  std::optional<HonestCounts> result;
  std::condition_variable ended_cv;
  bool ended = false;
};

struct BasketAnswer {
  std::optional<HonestCounts> result;  // once the job has ended
  std::shared_ptr<StatProgress> progress;
};

// The job in the slot, or null.
std::shared_ptr<BasketJob> basket_job_current();
// The answer of a job as it stands now.
BasketAnswer basket_job_answer(const std::shared_ptr<BasketJob>& job);
// The slot's job when its key is equal (the plan is dropped), else a new job on its own thread that
// replaces it; the replaced job is told to stop, since nothing reads its result any more.
BasketAnswer basket_job_get_or_start(BasketKey key, StatPlan plan, StatLimits limits);
// The job's body: measures, logs the "[basket]" line, stores the result and wakes the waiters.
void basket_honest_job(StatPlan plan, const StatLimits& limits, BasketJob& job);
// Empties the slot. Scan ids restart with every application state, so tests that make several start
// from an empty slot.
void basket_job_clear();
// Blocks until the job has ended.
void basket_job_wait(BasketJob& job);

// Limits by storage kind: two workers and 10 s on a hard disk, the shared query pool otherwise.
StatLimits basket_limits(std::string_view storage_kind);
// KORVELUND_TEST_SLOW_STAT_MS under the test hooks: digits with an optional '+', else none.
std::optional<uint64_t> slow_stat_delay();
std::optional<LinkIdentity> stat_link_count_delayed(std::optional<uint64_t> delay_ms,
                                                    const std::string& path);

}  // namespace kv
