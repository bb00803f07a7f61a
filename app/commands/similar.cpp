// Similar folders (sim_folders_start, sim_folders_status), the comparison of two folders
// (sim_folders_compare) and the cancel of the similar-media jobs (sim_cancel).

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/dupeslots.h"
#include "app/log.h"
#include "app/router.h"
#include "app/simmedia.h"
#include "app/state.h"
#include "core/dupes/simfolders.h"
#include "core/model/categories.h"

namespace kv::app {

namespace {

// Gives 0 without a session, so a status lookup then asks for the jobs of scan 0.
uint64_t current_scan_id(AppState& state) {
  auto session = current_session(state);
  return session ? session->scan_id : 0;
}

// The tree lock is taken twice: once to collect candidate pairs with their matched files, and once
// to turn the verified pairs into results. Between the two, verification reads files and the hash
// cache with the tree unlocked, so other commands can use the tree while this job runs.
void sim_folders_job(std::shared_ptr<SimJob<SimFolderPair>> job, std::shared_ptr<ScanShared> scan,
                     uint32_t id) {
  SimProgress& progress = *job->progress;
  std::vector<SimFolderPair> result;
  try {
    progress.stage.store(1);
    std::vector<SimFolderWork> work;
    {
      TreeGuard guard = lock_tree(scan, "sim_folders");
      const Tree& tree = guard.tree();
      // If the folder is no longer in the tree, the job ends here with an empty result and no
      // cache is loaded.
      if (!tree.has(id)) {
        sim_job_finish(*job, {});
        return;
      }
      const std::vector<uint8_t> class_map = folder_class_map(tree, 0);
      for (const SimFolderCandidate& c : simfolders_pairs(tree, id, class_map, SimFoldersParams{}))
        work.push_back({c, matched_files(tree, c.a, c.b, class_map)});
    }
    // A pause between the estimate and the verification, so a test can cancel a run in between.
    test_hook_pause("KORVELUND_TEST_SIMFOLDERS_PAUSE_MS");
    const std::string cache_file = hash_cache_path();
    LockedHashCache cache;
    cache.cache = hash_cache_load(cache_file);
    std::vector<SimFolderCandidate> verified =
        verify_pairs(work, SimFoldersParams{}.min_similarity, cache, progress);
    // A cancelled run finishes with an empty result and leaves the cache file as it was.
    if (progress.cancelled.load()) {
      sim_job_finish(*job, {});
      return;
    }
    {
      // The cache is saved only when verification marked it as changed.
      std::lock_guard hold(cache.lock);
      if (cache.cache.changed) (void)hash_cache_save(cache.cache, cache_file);
    }
    {
      // The tree may have changed while it was unlocked, so sim_folders_finish works on the tree
      // as it is now, not on the earlier snapshot.
      TreeGuard guard = lock_tree(scan, "sim_folders");
      result = sim_folders_finish(guard.tree(), std::move(verified));
    }
    log_line("simfolders", sim_folders_line_text(work.size(), result.size(), progress.read_bytes.load(),
                                                 progress.cache_hits.load(), ms_since(job->started)));
  } catch (const std::exception& e) {
    log_line("simfolders", fmt::format("search failed: {}", e.what()));
    result.clear();
  }
  sim_job_finish(*job, std::move(result));
}

Reply sim_folders_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto started = sim_job_start(
      ctx.state.jobs.folders, session->scan_id,
      [scan = session->shared, id = *id](auto job) { sim_folders_job(std::move(job), scan, id); });
  if (!started) return reply_error(std::move(started.error()));
  return reply_null();
}

Reply sim_folders_status_command(const Args&, CommandContext& ctx) {
  // Only the job of the current scan is reported; a job left over from an earlier scan gives null,
  // as does no job at all.
  auto job = ctx.state.jobs.folders.of_scan(current_scan_id(ctx.state));
  if (!job) return reply_null();
  return reply_json(sim_folders_status_json(sim_folders_snapshot(*job)));
}

std::expected<FolderCompare, std::string> folder_compare(std::shared_ptr<ScanShared> scan, uint32_t a,
                                                         uint32_t b) {
  std::vector<MatchedFile> matched;
  std::vector<uint8_t> class_map;
  {
    TreeGuard guard = lock_tree(scan, "sim_compare");
    const Tree& tree = guard.tree();
    // Both ids are checked against the tree size before any node is read; an id equal to the size
    // is already out of range.
    if (std::max(a, b) >= tree.size()) return std::unexpected(std::string("找不到這個資料夾"));
    class_map = folder_class_map(tree, 0);
    matched = matched_files(tree, a, b, class_map);
  }
  const std::string cache_file = hash_cache_path();
  LockedHashCache cache;
  cache.cache = hash_cache_load(cache_file);
  DupesProgress progress;
  DifferingSet differing;
  for (const MatchedFile& f : matched)
    if (!same_partial_hash(f, cache, progress)) differing[{f.a_id, f.b_id}] = true;
  // The cache is saved only when hashing read some bytes, that is, when not every hash came from
  // the cache.
  if (progress.read_bytes.load() != 0) {
    std::lock_guard hold(cache.lock);
    (void)hash_cache_save(cache.cache, cache_file);
  }
  TreeGuard guard = lock_tree(scan, "sim_compare");
  const Tree& tree = guard.tree();
  // The bounds check is repeated because the tree was unlocked while the files were hashed and may
  // have shrunk.
  if (std::max(a, b) >= tree.size()) return std::unexpected(std::string("找不到這個資料夾"));
  return folder_compare_groups(folder_file_map(tree, a, class_map), folder_file_map(tree, b, class_map),
                               differing);
}

Reply sim_folders_compare_command(const Args& args, CommandContext& ctx) {
  auto a = args.get<uint32_t>("a");
  if (!a) return reply_error(a.error());
  auto b = args.get<uint32_t>("b");
  if (!b) return reply_error(b.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  try {
    auto c = folder_compare(session->shared, *a, *b);
    if (!c) return reply_error(std::move(c.error()));
    return reply_json(folder_compare_json(*c));
  } catch (const std::exception& e) {
    return reply_error(fmt::format("比較資料夾時發生錯誤：{}", e.what()));
  }
}

Reply sim_cancel_command(const Args& args, CommandContext& ctx) {
  auto kind = args.get<std::string>("kind");
  if (!kind) return reply_error(kind.error());
  // Exactly "images" or "folders"; any other text (also "Images") names the video job.
  if (*kind == "images") {
    ctx.state.jobs.images.cancel();
  } else if (*kind == "folders") {
    ctx.state.jobs.folders.cancel();
  } else {
    ctx.state.jobs.videos.cancel();
  }
  return reply_null();
}

}  // namespace

void register_similar_commands(Router& r) {
  register_command(r, "sim_folders_start", sim_folders_start_command);
  register_command(r, "sim_folders_status", sim_folders_status_command);
  // Hashing reads files, so the comparison runs on the blocking pool.
  register_command(r, "sim_folders_compare", sim_folders_compare_command, Pool::Blocking);
  register_command(r, "sim_cancel", sim_cancel_command);
}

}  // namespace kv::app
