// basket_save, basket_restore, basket_summary and basket_honest: the clean-up basket kept per scan root
// in the data folder, and what deleting it would really free.

#include "app/commands/basket.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/clock.h"
#include "core/model/rows.h"
#include "core/scan/volumes.h"
#include "core/views/tags.h"

namespace kv::app {

// Follows the active data folder, so a change of data folder also changes where baskets are saved
// and loaded.
std::filesystem::path basket_dir() {
  return std::filesystem::path(active_data_dir()) / "basket";
}

// The job key is the scan id, the tree generation and the sorted top-level ids. A current job with
// an equal key is answered directly without building a plan. Otherwise the link plan is built
// under the tree lock, and the job is found or started after the lock is released.
BasketAnswer basket_honest_start(uint64_t scan_id, const std::shared_ptr<ScanShared>& scan,
                                 const std::vector<uint32_t>& ids) {
  BasketKey key;
  std::optional<StatPlan> plan;
  std::shared_ptr<BasketJob> same;
  {
    TreeGuard guard = lock_tree(scan, "basket_honest");
    const Tree& t = guard.tree();
    // While the scan is still filling the tree, the reply carries no result and a fresh progress
    // with no counts.
    if (!t.complete) return BasketAnswer{std::nullopt, std::make_shared<StatProgress>()};
    std::vector<uint32_t> sel = top_level_ids(t, ids);
    // Sorted so that the same selection given in any order yields an equal key and reuses the
    // running job.
    std::sort(sel.begin(), sel.end());
    key = {scan_id, t.generation, std::move(sel)};
    // A basket polled every 700 ms must not re-sort its files under the lock for an answer it has.
    same = basket_job_current();
    if (!same || !(same->key == key)) {
      same.reset();
      // link_groups gets a single set of ids, so the first plan is the one for this selection.
      plan = std::move(link_groups(t, {key.ids}, kLinkQueryCap).front());
    }
  }
  if (same) return basket_job_answer(same);
  // The job's limits depend on the kind of drive the scan root is on.
  return basket_job_get_or_start(std::move(key), std::move(*plan), basket_limits(drive_kind(scan->root)));
}

namespace {

// Turns the ids into paths under the tree lock, then writes the basket for this scan root with the
// current time after the lock is released. It is registered on the blocking pool because it writes
// a file.
Reply basket_save_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<std::string> paths;
  std::string root;
  {
    TreeGuard guard = lock_tree(session->shared, "basket_save");
    paths = basket_paths_of_ids(guard.tree(), *ids);
    root = session->shared->root;
  }
  auto written = basket_write(basket_dir(), root, paths, unix_seconds());
  if (!written) return reply_error(fmt::format("無法儲存清理籃：{}", written.error()));
  log("basket", "saved {} items", paths.size());
  return reply_null();
}

// Loads the basket saved for this scan root and turns its paths back into ids. Paths no longer in
// the tree are counted as missing, and items marked to keep are counted but not returned.
Reply basket_restore_command(const Args&, CommandContext& ctx) {
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  const SavedBasket saved = basket_load(basket_dir(), session->shared->root);
  // With no saved paths, the tree is never locked and a fixed empty reply is returned.
  if (saved.paths.empty()) return reply_json(R"({"ids":[],"missing":0,"kept":0})");
  std::vector<uint32_t> ids, kept;
  uint64_t missing = 0;
  {
    TreeGuard guard = lock_tree(session->shared, "basket_restore");
    const Tree& t = guard.tree();
    auto found = basket_ids_from_paths(t, saved.paths);
    missing = found.second;
    // The keep marks lock_tree has just brought up to date.
    std::tie(ids, kept) = split_kept(found.first, t, t.tags);
    log("basket", "restored {} items, {} gone, {} kept", ids.size(), missing, kept.size());
  }
  JsonObjectWriter w;
  json_entry_value(w, "ids", json_ids(ids));
  json_entry_u64(w, "missing", missing);
  json_entry_u64(w, "kept", kept.size());
  return reply_json(std::move(w).finish());
}

// "total" sums the size of each id that top_level_ids returns, and the reply echoes those ids so
// the caller works with the same set.
Reply basket_summary_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<uint32_t> top;
  std::vector<ListRow> rows;
  uint64_t total = 0;
  {
    TreeGuard guard = lock_tree(session->shared, "basket_summary");
    const Tree& t = guard.tree();
    top = top_level_ids(t, *ids);
    for (uint32_t id : top) {
      total += t.nodes[id].size;
      rows.push_back(list_row(t, id));
    }
  }
  resolve_rows(rows);
  std::string rows_json;
  row_list_json(rows_json, rows);
  JsonObjectWriter w;
  json_entry_value(w, "ids", json_ids(top));
  json_entry_u64(w, "total", total);
  json_entry_value(w, "rows", rows_json);
  return reply_json(std::move(w).finish());
}

// Never waits for the count. Until it is ready, "ready" is false and the counts are zero, while
// "checked" and "toCheck" show how far the job has got.
Reply basket_honest_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  const BasketAnswer a = basket_honest_start(session->scan_id, session->shared, *ids);
  // A default HonestCounts stands in for every count while no result exists, so the reply always
  // has the same fields.
  const HonestCounts c = a.result.value_or(HonestCounts{});
  JsonObjectWriter w;
  json_entry_bool(w, "ready", a.result.has_value());
  json_entry_u64(w, "total", c.listed);
  json_entry_u64(w, "freed", c.freed);
  json_entry_u64(w, "shared", c.shared);
  json_entry_bool(w, "estimated", c.estimated);
  json_entry_u64(w, "checked", a.progress->checked.load());
  json_entry_u64(w, "toCheck", a.progress->to_check.load());
  return reply_json(std::move(w).finish());
}

}  // namespace

// Only basket_save, which writes to disk, goes to the blocking pool.
void register_basket_commands(Router& r) {
  register_command(r, "basket_save", basket_save_command, Pool::Blocking);
  register_command(r, "basket_restore", basket_restore_command);
  register_command(r, "basket_summary", basket_summary_command);
  register_command(r, "basket_honest", basket_honest_command);
}

}  // namespace kv::app
