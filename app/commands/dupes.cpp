// The duplicate-file search: dupes_start, dupes_status, dupes_cancel and dupes_groups.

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
#include "core/dupes/dupes.h"
#include "core/dupes/dupespage.h"
#include "core/dupes/hashcache.h"
#include "core/model/categories.h"

namespace kv::app {

namespace {

std::string no_node_text(uint64_t id) {
  return fmt::format("節點 {} 不存在", id);
}

void dupes_job(std::shared_ptr<DupesShared> job, std::vector<SizeGroup> groups,
               std::vector<uint8_t> class_map, uint64_t scan_id) {
  const auto start = std::chrono::steady_clock::now();
  DupesResult result;
  result.scan_id = scan_id;
  try {
    const std::string cache_file = hash_cache_path();
    HashCache cache = hash_cache_load(cache_file);
    std::vector<DupeGroup> found = dupes_find(std::move(groups), cache, *job->progress);
    // A failed save only costs the next run its hits; an unchanged cache needs none.
    if (cache.changed) (void)hash_cache_save(cache, cache_file);
    result.split = dupes_split_program(found, class_map);
  } catch (const std::exception& e) {
    log_line("dupes", fmt::format("search failed: {}", e.what()));
    result.split = {};
  }
  result.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.class_map = std::move(class_map);
  const DupesTotals totals = dupes_totals(result.split, result.elapsed_ms);
  log_line("dupes",
           dupes_line_text(totals, job->progress->read_bytes.load(), job->progress->cache_hits.load()));
  {
    std::lock_guard hold(job->lock);
    job->result = std::move(result);
  }
  job->running.store(false);
}

Reply dupes_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto min_size = args.get<uint64_t>("minSize");
  if (!min_size) return reply_error(min_size.error());
  auto exts = args.get<std::vector<std::string>>("exts");
  if (!exts) return reply_error(exts.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  std::vector<SizeGroup> groups;
  std::vector<uint8_t> class_map;
  {
    TreeGuard guard = lock_tree(session->shared, "dupes_start");
    const Tree& tree = guard.tree();
    if (!tree.has(*id)) return reply_error(no_node_text(*id));
    groups = dupes_size_groups(tree, *id, *min_size, *exts);
    class_map = folder_class_map(tree, 0);
  }

  auto job = std::make_shared<DupesShared>();
  job->running.store(true);  // before the slot shows it, so a status never sees a new job as finished
  dupes_slot_install(ctx.state.jobs.dupes, job);
  try {
    std::thread(dupes_job, job, std::move(groups), std::move(class_map), session->scan_id).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard hold(job->lock);
      job->result = DupesResult{{}, 0, {}, session->scan_id};
    }
    job->running.store(false);
    return reply_error(e.what());
  }
  return reply_null();
}

// The current scan's id, 0 without one.
uint64_t current_scan_id(AppState& state) {
  auto session = current_session(state);
  return session ? session->scan_id : 0;
}

Reply dupes_status_command(const Args&, CommandContext& ctx) {
  const uint64_t scan_id = current_scan_id(ctx.state);
  auto job = dupes_slot_get(ctx.state.jobs.dupes);
  std::optional<DupesTotals> totals;
  bool running;
  {
    std::lock_guard hold(job->lock);
    running = job->running.load();
    // A result speaks of the scan it ran on; under another scan it has no totals to show.
    if (job->result && job->result->scan_id == scan_id)
      totals = dupes_totals(job->result->split, job->result->elapsed_ms);
  }
  return reply_json(dupes_status_json(running, *job->progress, totals));
}

Reply dupes_cancel_command(const Args&, CommandContext& ctx) {
  dupes_slot_cancel(ctx.state.jobs.dupes);
  return reply_null();
}

Reply dupes_groups_command(const Args& args, CommandContext& ctx) {
  auto offset = args.get<uint64_t>("offset");
  if (!offset) return reply_error(offset.error());
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(limit.error());
  auto needed = args.get<bool>("needed");
  if (!needed) return reply_error(needed.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  auto job = dupes_slot_get(ctx.state.jobs.dupes);
  std::vector<DupesPageGroup> page;
  {
    std::lock_guard hold(job->lock);
    if (!job->result || job->result->scan_id != session->scan_id) return reply_json("[]");
    const DupesResult& r = *job->result;
    TreeGuard guard = lock_tree(session->shared, "dupes_groups");
    page = dupes_group_page(*needed ? r.split.program : r.split.user, *offset, *limit, guard.tree(),
                            r.class_map);
  }
  for (DupesPageGroup& g : page) resolve_rows(g.rows);
  return reply_json(dupes_groups_json(page));
}

}  // namespace

void register_dupes_commands(Router& r) {
  register_command(r, "dupes_start", dupes_start_command);
  register_command(r, "dupes_status", dupes_status_command);
  register_command(r, "dupes_cancel", dupes_cancel_command);
  register_command(r, "dupes_groups", dupes_groups_command);
}

}  // namespace kv::app
