// The duplicate-folder search: dup_folders_start and dup_folders_status.

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/dupeslots.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/dupes/dupfolders.h"
#include "core/model/categories.h"

namespace kv::app {

namespace {

// Caps how many groups become result entries; the logged group count still counts all of them.
inline constexpr size_t kResultLimit = 300;

// Reads the tree, so the caller holds the tree lock. With 450 groups, only the first 300 become
// entries, each with a list row and a display path for every folder.
std::vector<DupFolderResult> dupfolders_result(const Tree& tree, const std::vector<DupFolderGroup>& groups) {
  std::vector<DupFolderResult> out;
  for (size_t i = 0; i < groups.size() && i < kResultLimit; ++i) {
    DupFolderResult r{{}, {}, groups[i].size, groups[i].file_count};
    for (uint32_t id : groups[i].ids) {
      r.rows.push_back(list_row(tree, id));
      r.paths.push_back(node_path(tree, id));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Rows are resolved before the lock is taken. The result and elapsed time are stored together
// under the lock, and running is cleared only afterward.
void dup_folders_store(DupFoldersJob& job, std::vector<DupFolderResult> result) {
  for (DupFolderResult& r : result) resolve_rows(r.rows);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job.started).count();
  {
    std::lock_guard hold(job.lock);
    job.result = std::move(result);
    job.elapsed_ms = ms;
  }
  job.running.store(false);
}

// The tree is locked twice: once to gather candidates and once to finish the groups. Hashing in
// between runs without the tree lock, so the tree can change between the two locked steps.
void dup_folders_job(std::shared_ptr<DupFoldersJob> job, std::shared_ptr<ScanShared> scan, uint32_t id) {
  std::vector<DupFolderResult> result;
  try {
    std::vector<CandidateGroup> candidates;
    {
      TreeGuard guard = lock_tree(scan, "dup_folders");
      const Tree& tree = guard.tree();
      if (!tree.has(id)) {
        // A missing node still stores an empty result, so the job ends as not running.
        dup_folders_store(*job, {});
        return;
      }
      candidates = dupfolders_candidates(tree, id, folder_class_map(tree, 0), DUPFOLDERS_MIN_SIZE);
    }
    const size_t candidate_count = candidates.size();
    const std::string cache_file = hash_cache_path();
    LockedHashCache cache;
    cache.cache = hash_cache_load(cache_file);
    std::vector<DupFolderGroup> groups =
        dupfolders_content_hash(std::move(candidates), cache, *job->progress);
    {
      // The save takes the cache's own lock, and only a changed cache is written.
      std::lock_guard hold(cache.lock);
      if (cache.cache.changed) (void)hash_cache_save(cache.cache, cache_file);
    }
    // The count is taken before the 300-entry cap is applied.
    size_t found;
    {
      TreeGuard guard = lock_tree(scan, "dup_folders");
      groups = dupfolders_finish(guard.tree(), std::move(groups));
      found = groups.size();
      result = dupfolders_result(guard.tree(), groups);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job->started).count();
    log_line("dupfolders",
             fmt::format("{} candidate groups -> {} groups in {:.0f} ms", candidate_count, found, ms));
  } catch (const std::exception& e) {
    log_line("dupfolders", fmt::format("search failed: {}", e.what()));
    // A failure gives an empty result, never a partial one.
    result.clear();
  }
  dup_folders_store(*job, std::move(result));
}

Reply dup_folders_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto job = std::make_shared<DupFoldersJob>();
  // The scan id on the job lets a status find it only while that scan is current.
  job->scan_id = session->scan_id;
  ctx.state.jobs.dup_folders.install(job);
  try {
    std::thread(dup_folders_job, job, session->shared, *id).detach();
  } catch (const std::system_error& e) {
    // When the thread cannot start, an empty result is stored, so the job does not stay running.
    dup_folders_store(*job, {});
    return reply_error(e.what());
  }
  return reply_null();
}

// Elapsed time and result are copied under the lock, so the JSON is built without holding it.
// "result" is null until a result is stored; otherwise it is an array of groups with folders,
// paths, size and files.
std::string dup_folders_status_json(DupFoldersJob& job) {
  std::optional<double> elapsed;
  std::optional<std::vector<DupFolderResult>> result;
  {
    std::lock_guard hold(job.lock);
    elapsed = job.elapsed_ms;
    result = job.result;
  }
  JsonObjectWriter w;
  json_entry_bool(w, "running", job.running.load());
  json_entry_u64(w, "done", job.progress->done_bytes.load());
  json_entry_u64(w, "total", job.progress->total_bytes.load());
  elapsed_ms_field(w, elapsed);
  w.key("result");
  if (!result) {
    w.out += "null";
  } else {
    w.out += '[';
    for (size_t i = 0; i < result->size(); ++i) {
      const DupFolderResult& r = (*result)[i];
      if (i) w.out += ',';
      JsonObjectWriter g;
      g.key("folders");
      row_list_json(g.out, r.rows);
      g.key("paths");
      g.out += '[';
      for (size_t k = 0; k < r.paths.size(); ++k) {
        if (k) g.out += ',';
        json_write_string(g.out, r.paths[k]);
      }
      g.out += ']';
      json_entry_u64(g, "size", r.size);
      json_entry_u64(g, "files", r.files);
      w.out += std::move(g).finish();
    }
    w.out += ']';
  }
  return std::move(w).finish();
}

Reply dup_folders_status_command(const Args&, CommandContext& ctx) {
  auto session = current_session(ctx.state);
  // Without a session the lookup asks for scan 0.
  auto job = ctx.state.jobs.dup_folders.of_scan(session ? session->scan_id : 0);
  // When no job belongs to the current scan, the reply is null.
  if (!job) return reply_null();
  return reply_json(dup_folders_status_json(*job));
}

}  // namespace

void register_dupfolders_commands(Router& r) {
  register_command(r, "dup_folders_start", dup_folders_start_command);
  register_command(r, "dup_folders_status", dup_folders_status_command);
}

}  // namespace kv::app
