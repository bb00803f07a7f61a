// The analyses tab's commands: largest files, ages, types, and the file-owners job with its file list.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/model/rows.h"
#include "core/views/analyses.h"
#include "core/views/owners.h"
#include "platform/owner.h"

namespace kv::app {

namespace {

// Shown by owner_files both when no result exists and when the result belongs to another scan.
constexpr std::string_view kNoOwnersText = "還沒有計算擁有者";

std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// Lists the largest files under a node. "age" and "cat" are optional filters, and "limit" is
// clamped to between 1 and TOP_FILES_MAX, so a limit of 0 returns one row. The rows are collected
// under the tree lock and finished after it is released.
Reply analysis_top_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto age = args.opt<uint64_t>("age");
  if (!age) return reply_error(std::move(age.error()));
  auto cat = args.opt<uint8_t>("cat");
  if (!cat) return reply_error(std::move(cat.error()));
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<ListRow> rows;
  {
    TreeGuard guard = lock_tree(*session->shared, "analysis_top");
    const Tree& tree = guard.tree();
    // An id at or past the node count is reported as a missing node rather than read.
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    const size_t n = static_cast<size_t>(std::clamp<uint64_t>(*limit, 1, TOP_FILES_MAX));
    std::optional<AgeFilter> age_filter;
    // The age filter is given the current time only when an age was passed; otherwise no age
    // filter applies.
    if (*age) age_filter = AgeFilter{**age, now_unix_seconds()};
    for (uint32_t f : top_files(tree, *id, n, age_filter, *cat)) rows.push_back(list_row(tree, f));
  }
  // Runs after the guard is gone, so the tree lock is not held while the rows are resolved.
  resolve_rows(rows);
  std::string out;
  row_list_json(out, rows);
  return reply_json(std::move(out));
}

// Buckets the node's contents by age, measured against the current time taken while the tree is
// locked.
Reply analysis_ages_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::array<AgeBucket, AGE_BUCKETS> buckets;
  {
    TreeGuard guard = lock_tree(*session->shared, "analysis_ages");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    buckets = age_buckets(tree, *id, now_unix_seconds());
  }
  std::string out;
  age_buckets_json(out, buckets);
  return reply_json(std::move(out));
}

// Groups the node's contents into type buckets under the tree lock and serialises them after the
// lock is released.
Reply analysis_types_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<TypeBucket> buckets;
  {
    TreeGuard guard = lock_tree(*session->shared, "analysis_types");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    buckets = type_breakdown(tree, *id);
  }
  std::string out;
  type_buckets_json(out, buckets);
  return reply_json(std::move(out));
}

// The scan is uncapped, so "total" counts every long path under the node. The rows returned are
// limited to the smaller of that total and the limit clamped to between 1 and LONG_PATHS_MAX. For
// example, 3 paths found with a limit of 50 gives 3 rows and a total of 3.
Reply long_paths_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<ListRow> rows;
  // Kept at the same index as rows, so that after resolve_rows each row can be matched with its
  // path and length.
  std::vector<std::pair<std::string, uint64_t>> paths;
  size_t total = 0;
  {
    TreeGuard guard = lock_tree(*session->shared, "long_paths");
    const Tree& tree = guard.tree();
    if (*id >= tree.size()) return reply_error(no_node_text(*id));
    const auto found = long_paths_scan(tree, *id, LONG_PATH_UNITS, std::numeric_limits<uint64_t>::max());
    total = found.size();
    const size_t n = std::min<size_t>(total, std::clamp<uint64_t>(*limit, 1, LONG_PATHS_MAX));
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(list_row(tree, found[i].id));
      paths.emplace_back(node_path(tree, found[i].id), found[i].len);
    }
  }
  resolve_rows(rows);
  // The reply is built by hand so that each row object can carry the extra path and length fields
  // beside the standard row entries.
  JsonObjectWriter w;
  json_entry_u64(w, "total", total);
  w.key("rows");
  w.out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) w.out += ',';
    JsonObjectWriter r;
    list_row_entries(r, rows[i]);
    json_entry_str(r, "path", paths[i].first);
    json_entry_u64(r, "len", paths[i].second);
    w.out += std::move(r).finish();
  }
  w.out += ']';
  return reply_json(std::move(w).finish());
}

// ---- File owners ----

struct OwnersSlot {
  // Guards the job pointer only. Each job's result has its own result_lock.
  std::mutex lock;
  // Holds only the latest job. Starting a new one replaces it, and the old job lives on only
  // through the shared pointers its thread holds.
  std::shared_ptr<OwnersJob> job;
};

OwnersSlot& owners_slot() {
  static OwnersSlot slot;
  return slot;
}

// Returns a copy of the pointer taken under the slot lock, so callers keep the job alive after the
// lock is released.
std::shared_ptr<OwnersJob> slot_job() {
  OwnersSlot& s = owners_slot();
  std::lock_guard lock(s.lock);
  return s.job;
}

// Copies the whole tree under the lock and does the slow owner lookups on the copy, so the scan's
// tree is not held locked for the length of the job.
void owners_job_body(std::shared_ptr<ScanShared> scan, std::shared_ptr<OwnersJob> job, uint32_t id) {
  std::optional<Tree> copy;
  {
    TreeGuard guard = lock_tree(*scan, "owners");
    if (id < guard.tree().size()) copy = guard.tree();
  }
  if (!copy) {
    // Nothing to look up: end without a result rather than report running for ever.
    job->running.store(false);
    return;
  }
  // Reports progress and watches for cancellation through job->progress. The two function
  // arguments look up a file's owner id and an account's name.
  OwnersResult result = owners_collect(*copy, id, job->progress, file_owner_uid, account_name_of_uid);
  log("owners", "{} accounts, {} unreadable, {:.0f} ms", result.rows.size(), result.unreadable,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job->started).count());
  owners_job_finish(*job, std::make_shared<const OwnersResult>(std::move(result)));
}

// Tags the new job with the current scan id and asks any previous job to stop before replacing it
// in the slot. The work runs on a detached thread that holds its own references to the scan and
// the job.
Reply owners_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  auto job = std::make_shared<OwnersJob>();
  job->scan_id = session->scan_id;
  {
    OwnersSlot& s = owners_slot();
    std::lock_guard lock(s.lock);
    if (s.job) s.job->progress.cancel.store(true);
    s.job = job;
  }
  try {
    std::thread(owners_job_body, session->shared, job, *id).detach();
  } catch (const std::system_error& e) {
    job->running.store(false);
    return reply_error(fmt::format("無法開始計算擁有者：{}", e.what()));
  }
  return reply_null();
}

// Replies null when there is no job, no session, or the job belongs to another scan. Elapsed time
// and result are copied together under result_lock; the atomic counters are read without it.
Reply owners_status_command(const Args&, CommandContext& ctx) {
  std::optional<uint64_t> scan_id;
  if (auto session = current_session(ctx.state)) scan_id = session->scan_id;
  auto job = slot_job();
  if (!job || !scan_id || job->scan_id != *scan_id) return reply_null();
  std::optional<double> elapsed;
  std::shared_ptr<const OwnersResult> result;
  {
    std::lock_guard lock(job->result_lock);
    elapsed = job->elapsed_ms;
    result = job->result;
  }
  JsonObjectWriter w;
  json_entry_bool(w, "running", job->running.load());
  json_entry_u64(w, "done", job->progress.done.load());
  json_entry_u64(w, "total", job->progress.total.load());
  elapsed_ms_field(w, elapsed);
  // A null result means the job is still running, was cancelled, or ended without finishing its
  // lookups.
  if (!result) {
    json_entry_null(w, "result");
  } else {
    JsonObjectWriter r;
    json_entry_u64(r, "root", result->root);
    r.key("rows");
    r.out += '[';
    for (size_t i = 0; i < result->rows.size(); ++i) {
      if (i) r.out += ',';
      const OwnerRow& row = result->rows[i];
      JsonObjectWriter o;
      json_entry_u64(o, "owner", row.owner);
      json_entry_str(o, "name", row.name);
      json_entry_u64(o, "bytes", row.bytes);
      json_entry_u64(o, "files", row.files);
      r.out += std::move(o).finish();
    }
    r.out += ']';
    json_entry_u64(r, "unreadable", result->unreadable);
    json_entry_value(w, "result", std::move(r).finish());
  }
  return reply_json(std::move(w).finish());
}

// Only raises the stop flag. The job stays in the slot, so status can still report how it ended.
Reply owners_cancel_command(const Args&, CommandContext&) {
  OwnersSlot& s = owners_slot();
  std::lock_guard lock(s.lock);
  if (s.job) s.job->progress.cancel.store(true);
  return reply_null();
}

// Lists up to the clamped limit (1 to 1000) of files owned by one owner id, using the ids stored
// in the last finished owners result.
Reply owner_files_command(const Args& args, CommandContext& ctx) {
  auto owner = args.get<uint16_t>("owner");
  if (!owner) return reply_error(std::move(owner.error()));
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(std::move(limit.error()));
  const size_t n = static_cast<size_t>(std::clamp<uint64_t>(*limit, 1, 1000));
  auto job = slot_job();
  std::shared_ptr<const OwnersResult> result;
  if (job) {
    std::lock_guard lock(job->result_lock);
    result = job->result;
  }
  if (!result) return reply_error(std::string(kNoOwnersText));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  // The result's ids name the tree of the scan it was computed for.
  if (job->scan_id != session->scan_id) return reply_error(std::string(kNoOwnersText));
  std::vector<ListRow> rows;
  {
    TreeGuard guard = lock_tree(*session->shared, "owner_files");
    const Tree& tree = guard.tree();
    for (uint32_t id : owner_files_list(tree, *result, *owner, n)) rows.push_back(list_row(tree, id));
  }
  resolve_rows(rows);
  std::string out;
  row_list_json(out, rows);
  return reply_json(std::move(out));
}

}  // namespace

// Every analysis command runs on the default pool. The owners job does its slow work on its own
// thread.
void register_analysis_commands(Router& r) {
  register_command(r, "analysis_top", analysis_top_command);
  register_command(r, "analysis_ages", analysis_ages_command);
  register_command(r, "analysis_types", analysis_types_command);
  register_command(r, "long_paths", long_paths_command);
  register_command(r, "owners_start", owners_start_command);
  register_command(r, "owners_status", owners_status_command);
  register_command(r, "owners_cancel", owners_cancel_command);
  register_command(r, "owner_files", owner_files_command);
}

}  // namespace kv::app
