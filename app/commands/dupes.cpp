// The duplicate-file search (dupes_start, dupes_status, dupes_cancel, dupes_groups) and the hard-link
// merge of one group's copies (merge_hardlinks).

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/busy.h"
#include "app/commands/registry.h"
#include "app/dupeslots.h"
#include "app/history.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/dupes/dupes.h"
#include "core/dupes/dupespage.h"
#include "core/dupes/hashcache.h"
#include "core/model/categories.h"
#include "platform/errors.h"
#include "platform/hardlink.h"

namespace kv::app {

namespace {

// Takes a 64-bit id, so both the uint32_t node ids of this file convert into it without loss.
std::string no_node_text(uint64_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// Runs on a detached thread and owns its inputs by value, so the tree lock is already released
// while it hashes. It loads the hash cache, finds the groups, saves the cache if it changed, and
// splits the groups with the class map. It then publishes the result under job->lock, and only
// after that clears running. Any exception leaves an empty split, so a failed search still ends
// with a result rather than staying running.
void dupes_job(std::shared_ptr<DupesShared> job, std::vector<SizeGroup> groups,
               std::vector<uint8_t> class_map, uint64_t scan_id) {
  // The elapsed time covers the cache load and the save as well as the hashing.
  const auto start = std::chrono::steady_clock::now();
  DupesResult result;
  result.scan_id = scan_id;
  try {
    const std::string cache_file = hash_cache_path();
    HashCache cache = hash_cache_load(cache_file);
    std::vector<DupeGroup> found = dupes_find(std::move(groups), cache, *job->progress);
    // A failed save only costs the next run its hits; an unchanged cache needs none.
    if (cache.changed) (void)hash_cache_save(cache, cache_file);
    // The split holds a program list and a user list; dupes_groups picks between them with its
    // "needed" argument.
    result.split = dupes_split_program(found, class_map);
  } catch (const std::exception& e) {
    log_line("dupes", fmt::format("search failed: {}", e.what()));
    // An empty split still gets totals and a stored result below, so a status shows the search as
    // finished with nothing found.
    result.split = {};
  }
  result.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The class map travels with the result because dupes_groups pages with it later.
  result.class_map = std::move(class_map);
  const DupesTotals totals = dupes_totals(result.split, result.elapsed_ms);
  log_line("dupes",
           dupes_line_text(totals, job->progress->read_bytes.load(), job->progress->cache_hits.load()));
  {
    // The result is stored before running turns false, so a status that reads running as false
    // under this lock also finds the result.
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
    // The tree lock is held only while the size groups and the class map are copied out; the
    // hashing never holds it.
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
    // The thread takes its own shared_ptr to the job, so the job stays alive while it runs even
    // after the slot is given a newer one.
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

// Totals are shown only when the stored result has the current scan's id; for example, a result
// from scan 7 shows none after scan 8 is loaded, while running and progress are still reported.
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
    // No result, or a result from another scan, gives an empty page. The tree lock is taken while
    // job->lock is held, so the two nest in this order.
    if (!job->result || job->result->scan_id != session->scan_id) return reply_json("[]");
    const DupesResult& r = *job->result;
    TreeGuard guard = lock_tree(session->shared, "dupes_groups");
    page = dupes_group_page(*needed ? r.split.program : r.split.user, *offset, *limit, guard.tree(),
                            r.class_map);
  }
  // Rows are resolved only after both locks are released.
  for (DupesPageGroup& g : page) resolve_rows(g.rows);
  return reply_json(dupes_groups_json(page));
}

struct MergeName {
  std::string shown;  // node_path, for texts and the history
  std::string os;     // node_nt_path, for the system
};

// A node the merge may touch: present, not removed, a file, not a link.
bool mergeable(const Tree& tree, uint32_t id) {
  return tree.has(id) && !node_gone(tree, id) && !tree.nodes[id].is_dir() &&
         !(tree.nodes[id].flags & FLAG_REPARSE);
}

// Open and Replace fall through to the generic text that names the copy; Remove gives the system's
// error text alone.
std::string merge_failure_text(const LinkMergeFailure& f, const std::string& copy) {
  switch (f.kind) {
    case LinkMergeFailure::OtherDevice:
      return "兩個檔案不在同一個磁碟上，不能合併";
    case LinkMergeFailure::Differs:
      return fmt::format("內容不一樣，不能合併：{}", copy);
    case LinkMergeFailure::Owner:
      return fmt::format("權限或擁有者不同，不能合併：{}", copy);
    case LinkMergeFailure::Link:
      return fmt::format("無法建立連結：{}", os_error_text(f.err));
    case LinkMergeFailure::Remove:
      return os_error_text(f.err);
    case LinkMergeFailure::Open:
    case LinkMergeFailure::Replace:
      break;
  }
  return fmt::format("無法處理 {}：{}", copy, os_error_text(f.err));
}

// Each merged path gets an equal share of the bytes by integer division; for example, 3000 bytes
// over 3 paths records 1000 for each, and the entry total stays 3000.
void merge_history_entry(const std::string& keep, const std::vector<std::string>& merged, uint64_t bytes) {
  std::vector<Item> items;
  for (const std::string& path : merged)
    items.push_back(Item{path, merged.empty() ? 0 : bytes / merged.size(), true});
  history_append(
      history_entry_new("merge", std::move(items), bytes, keep, fmt::format("合併成「{}」的同一份", keep)));
}

// Every id is checked under the tree lock before any disk work, so one bad id fails the whole
// request with nothing touched. Names are copied out, so the merging runs without the lock.
Reply merge_hardlinks_command(const Args& args, CommandContext& ctx) {
  auto keep_id = args.get<uint32_t>("keep");
  if (!keep_id) return reply_error(keep_id.error());
  auto dups = args.get<std::vector<uint32_t>>("dups");
  if (!dups) return reply_error(dups.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  MergeName keep;
  std::vector<MergeName> copies;
  {
    TreeGuard guard = lock_tree(session->shared, "merge_hardlinks");
    const Tree& tree = guard.tree();
    if (!mergeable(tree, *keep_id)) return reply_error(no_node_text(*keep_id));
    for (uint32_t id : *dups)
      if (!mergeable(tree, id)) return reply_error(no_node_text(id));
    keep = {node_path(tree, *keep_id), node_nt_path(tree, *keep_id)};
    for (uint32_t id : *dups) copies.push_back({node_path(tree, id), node_nt_path(tree, id)});
  }

  // The busy mark lives until the function returns, covering the open and every merge.
  BusyMark busy(BusyKind::Merge);
  auto kept = open_regular_file(keep.os);
  if (!kept) return reply_error(fmt::format("無法處理 {}：{}", keep.shown, kept.error().message));
  // The kept file's size is the byte count per merged copy: 2 copies of a 4096-byte file record
  // 8192 bytes.
  const uint64_t size = kept->info.size;
  std::vector<std::string> merged;
  std::optional<std::string> failure;
  // Merging stops at the first failure; the copies after it are not touched.
  for (const MergeName& copy : copies) {
    auto done = merge_into_hardlink(*kept, copy.os);
    if (!done) {
      failure = merge_failure_text(done.error(), copy.shown);
      break;
    }
    // Only copies that report Merged are counted and recorded; other successful outcomes add
    // nothing.
    if (*done == LinkMerged::Merged) merged.push_back(copy.shown);
  }
  // Copies merged before a failure are on disk as links: they are recorded like any other merge.
  if (!failure || !merged.empty()) {
    log_line("dupes", fmt::format("merged {} copies into hard links of {}", merged.size(), keep.shown));
    merge_history_entry(keep.shown, merged, merged.size() * size);
  }
  if (failure) return reply_error(std::move(*failure));
  // The reply is the number of copies merged.
  return reply_json(std::to_string(merged.size()));
}

}  // namespace

void register_dupes_commands(Router& r) {
  register_command(r, "dupes_start", dupes_start_command);
  register_command(r, "dupes_status", dupes_status_command);
  register_command(r, "dupes_cancel", dupes_cancel_command);
  register_command(r, "dupes_groups", dupes_groups_command);
  register_command(r, "merge_hardlinks", merge_hardlinks_command);
}

}  // namespace kv::app
