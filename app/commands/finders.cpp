// The clean-up finders' commands: the broken-file job (start, status, cancel, list) and the
// empty-folder and zero-byte-file lists of small_stuff.
#include "app/commands/finders.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/text.h"
#include "core/model/categories.h"
#include "core/model/rows.h"
#include "core/rules/finders.h"

namespace kv::app {

namespace {

// The finished outcome of one broken-file run: findings in candidate order, the scan the
// candidates came from, and the run's wall-clock time in milliseconds.
struct BrokenResult {
  std::vector<BrokenFinding> entries;  // candidate order
  uint64_t scan_id = 0;
  double elapsed_ms = 0;
};

// State shared between one run's worker thread and the commands. The thread stores the result and
// clears running together under result_lock, then wakes waiters through ended. The counters and
// total are atomics that status reads while the run is still going.
struct BrokenJob {
  std::mutex result_lock;
  std::condition_variable ended;
  std::optional<BrokenResult> result;
  BrokenCounters counters;
  std::atomic<uint64_t> total{0};
  std::atomic<bool> running{false};
};

// Holds the current job. Each start replaces the job whole, and a replaced job lives on through
// the shared pointers its thread and any reader still hold. The first job never runs, so status
// reports it as idle with no result.
struct BrokenSlot {
  std::mutex lock;
  std::shared_ptr<BrokenJob> job = std::make_shared<BrokenJob>();
};

// A function-local static, so the slot is built on first use.
BrokenSlot& broken_job_slot() {
  static BrokenSlot slot;
  return slot;
}

// Copies the pointer under the slot lock, so the caller keeps a valid job even if a later start
// swaps the slot.
std::shared_ptr<BrokenJob> slot_job() {
  BrokenSlot& s = broken_job_slot();
  std::lock_guard lock(s.lock);
  return s.job;
}

std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// The lambda captures the tree by reference, so the skip may be used only while that tree is held
// under its lock.
NodeSkip keep_skip(const Tree& tree) {
  return [&tree](uint32_t id) { return tree_id_state_filter(tree, id); };
}

// Runs on a detached thread with its own candidate list and job pointer. broken_run_pool reports
// progress, and sees cancel, through the job's counters. Result and running are set under
// result_lock before the notify, so a waiter that sees running false also finds the result. The GB
// figure is read_bytes divided by 2^30: 3221225472 bytes logs as 3.00 GB.
void broken_thread(std::vector<BrokenCandidate> candidates, std::shared_ptr<BrokenJob> job,
                   uint64_t scan_id) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BrokenFinding> found = broken_run_pool(candidates, job->counters, 4);
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log("small", "checked {} files, {} broken, read {:.2f} GB in {:.0f} ms", job->counters.done.load(),
      found.size(), static_cast<double>(job->counters.read_bytes.load()) / 1073741824.0, elapsed);
  {
    std::lock_guard lock(job->result_lock);
    job->result = BrokenResult{std::move(found), scan_id, elapsed};
    job->running.store(false);
  }
  job->ended.notify_all();
}

// Candidates are gathered under the tree lock, and the lock is released before any file is read.
Reply broken_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<BrokenCandidate> candidates;
  {
    TreeGuard guard = lock_tree(*session->shared, "broken_start");
    const Tree& tree = guard.tree();
    // An id is accepted when it is below the tree's node count.
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    const auto classes = folder_class_map(tree, *id);
    candidates = broken_candidate_paths(tree, broken_candidates(tree, *id, classes, keep_skip(tree)));
  }
  // Total and running are set before the job is reachable: a status read in between must not
  // see an idle job and stop the page's polling.
  auto job = std::make_shared<BrokenJob>();
  job->total.store(candidates.size());
  job->running.store(true);
  {
    BrokenSlot& s = broken_job_slot();
    std::lock_guard lock(s.lock);
    // The job being replaced is told to cancel. Its thread still writes its result into that old
    // job, which the slot no longer points to.
    s.job->counters.cancel.store(true);
    s.job = job;
  }
  // A thread that cannot start throws std::system_error. The new job is already in the slot, so it
  // is marked ended here; otherwise status would report it running for ever and waiters would time
  // out.
  try {
    std::thread(broken_thread, std::move(candidates), job, session->scan_id).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(job->result_lock);
      job->running.store(false);
    }
    job->ended.notify_all();
    return reply_error(fmt::format("無法開始檢查損壞的檔案：{}", e.what()));
  }
  // Answers at once; progress and the outcome come through broken_status and broken_list.
  return reply_null();
}

// With the result lock held, running and the result are read together. found and elapsed stay null
// until a result exists. A job that is not running and has no result either never ran or failed to
// start.
Reply broken_status_command(const Args&, CommandContext&) {
  auto job = slot_job();
  JsonObjectWriter w;
  std::lock_guard lock(job->result_lock);
  json_entry_bool(w, "running", job->running.load());
  json_entry_u64(w, "done", job->counters.done.load());
  json_entry_u64(w, "total", job->total.load());
  json_entry_u64(w, "readBytes", job->counters.read_bytes.load());
  elapsed_ms_field(w, job->result ? std::optional<double>(job->result->elapsed_ms) : std::nullopt);
  json_entry_u64_or_null(w, "found",
                         job->result ? std::optional<uint64_t>(job->result->entries.size()) : std::nullopt);
  return reply_json(std::move(w).finish());
}

// Sets only the cancel flag of the job now in the slot. running is cleared only by the job's own
// thread, so status can still show it running after this returns.
Reply broken_cancel_command(const Args&, CommandContext&) {
  BrokenSlot& s = broken_job_slot();
  std::lock_guard lock(s.lock);
  s.job->counters.cancel.store(true);
  return reply_null();
}

// Findings from a different scan are ignored, which gives an empty answer with total 0. The result
// lock is taken before the tree lock here.
Reply broken_list_command(const Args& args, CommandContext& ctx) {
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  auto job = slot_job();
  std::vector<uint32_t> ids;
  std::vector<std::string_view> whys;
  std::vector<ListRow> rows;
  uint64_t bytes = 0;
  {
    std::lock_guard result_lock(job->result_lock);
    // Findings whose nodes are gone or removed are dropped. The rest are sorted largest first, and
    // the stable sort keeps candidate order among equal sizes.
    if (job->result && job->result->scan_id == session->scan_id) {
      TreeGuard guard = lock_tree(*session->shared, "broken_list");
      const Tree& tree = guard.tree();
      std::vector<BrokenFinding> live;
      for (const auto& e : job->result->entries)
        if (tree.has(e.id) && !tree.nodes[e.id].removed()) live.push_back(e);
      std::stable_sort(live.begin(), live.end(), [&](const BrokenFinding& a, const BrokenFinding& b) {
        return tree.nodes[a.id].size > tree.nodes[b.id].size;
      });
      for (const auto& e : live) {
        ids.push_back(e.id);
        bytes += tree.nodes[e.id].size;
      }
      // total, bytes and ids cover every live finding, while rows stop at limit. For example, 10
      // live findings with limit 3 give total 10, ten ids and three rows.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(*limit, live.size()));
      for (size_t i = 0; i < n; ++i) {
        rows.push_back(list_row(tree, live[i].id));
        whys.push_back(live[i].reason);
      }
    }
  }
  // Rows are resolved after both locks are released.
  resolve_rows(rows);
  JsonObjectWriter w;
  json_entry_u64(w, "total", ids.size());
  json_entry_u64(w, "bytes", bytes);
  json_entry_value(w, "ids", json_ids(ids));
  // The rows array is written by hand so each row can carry its why. whys[i] belongs to rows[i]
  // because both were filled in the same loop.
  w.key("rows");
  w.out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) w.out += ',';
    JsonObjectWriter r;
    list_row_entries(r, rows[i]);
    json_entry_str(r, "why", whys[i]);
    w.out += std::move(r).finish();
  }
  w.out += ']';
  return reply_json(std::move(w).finish());
}

struct SmallSection {
  std::vector<uint32_t> ids;
  std::vector<ListRow> rows;
  uint64_t bytes = 0;
};

// Sorting by lower-cased full path puts the list in path order whatever the case. Two equal keys
// fall back to id order. bytes counts every id, while rows stop at limit.
SmallSection small_section(const Tree& tree, const std::vector<uint32_t>& ids, uint64_t limit) {
  // Each key is built once: paths and lower-casing cost far more than the comparisons.
  std::vector<std::pair<std::string, uint32_t>> keyed;
  keyed.reserve(ids.size());
  for (uint32_t id : ids) keyed.emplace_back(to_lower(node_path(tree, id)), id);
  std::sort(keyed.begin(), keyed.end());
  SmallSection s;
  s.ids.reserve(keyed.size());
  for (const auto& [key, id] : keyed) {
    s.ids.push_back(id);
    s.bytes += tree.nodes[id].size;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, s.ids.size()));
  for (size_t i = 0; i < n; ++i) s.rows.push_back(list_row(tree, s.ids[i]));
  return s;
}

std::string small_section_json(const SmallSection& s) {
  JsonObjectWriter w;
  json_entry_u64(w, "total", s.ids.size());
  json_entry_u64(w, "bytes", s.bytes);
  json_entry_value(w, "ids", json_ids(s.ids));
  std::string rows;
  row_list_json(rows, s.rows);
  json_entry_value(w, "rows", rows);
  return std::move(w).finish();
}

// Both lists and the count of checkable files come from the same class map and skip, all under one
// tree lock. elapsed covers that collection only, not the building of sections or rows.
Reply small_stuff_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  SmallSection empty_dirs, zero_files;
  size_t checkable = 0;
  double elapsed = 0;
  {
    TreeGuard guard = lock_tree(*session->shared, "small_stuff");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    const auto start = std::chrono::steady_clock::now();
    const auto classes = folder_class_map(tree, *id);
    const NodeSkip skip = keep_skip(tree);
    SmallStuff found = small_stuff_collect(tree, *id, classes, skip);
    // checkable is the number of files broken_start would check for the same id against the same
    // tree.
    checkable = broken_candidates(tree, *id, classes, skip).size();
    elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log("small", "{} empty folders, {} zero-byte files, {} checkable in {:.0f} ms", found.empty_dirs.size(),
        found.zero_files.size(), checkable, elapsed);
    empty_dirs = small_section(tree, found.empty_dirs, *limit);
    zero_files = small_section(tree, found.zero_files, *limit);
  }
  resolve_rows(empty_dirs.rows);
  resolve_rows(zero_files.rows);
  JsonObjectWriter w;
  json_entry_value(w, "emptyDirs", small_section_json(empty_dirs));
  json_entry_value(w, "zeroFiles", small_section_json(zero_files));
  json_entry_u64(w, "checkable", checkable);
  json_entry_f64(w, "elapsedMs", elapsed);
  return reply_json(std::move(w).finish());
}

}  // namespace

// Waits on the job that is in the slot at the time of the call; a job started later is not waited
// for. A job already ended, or never started, passes the predicate at once.
bool broken_job_wait(std::chrono::milliseconds limit) {
  auto job = slot_job();
  std::unique_lock lock(job->result_lock);
  return job->ended.wait_for(lock, limit, [&] { return !job->running.load(); });
}

void register_finder_commands(Router& router) {
  register_command(router, "broken_start", broken_start_command);
  register_command(router, "broken_status", broken_status_command);
  register_command(router, "broken_cancel", broken_cancel_command);
  register_command(router, "broken_list", broken_list_command);
  register_command(router, "small_stuff", small_stuff_command);
}

}  // namespace kv::app
