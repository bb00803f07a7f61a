// plan_delete, delete_items, cancel_delete, recycle_bin_info and empty_recycle_bin.

#include "app/commands/delete.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/busy.h"
#include "app/commands/basket.h"
#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/commands/suggest.h"
#include "app/history.h"
#include "app/log.h"
#include "app/protection_gate.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/text.h"
#include "core/model/edit.h"
#include "core/model/rows.h"
#include "core/model/tree.h"
#include "core/ops/delete.h"
#include "core/ops/hooks.h"
#include "core/ops/tools.h"
#include "core/ops/trash.h"
#include "core/scan/volumes.h"
#include "platform/procs.h"

namespace kv::app {

namespace {

using Clock = std::chrono::steady_clock;
using S = DeleteOutcome::Status;

// Error text for an id that is not in the tree.
std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// Every deletion has a stop flag of its own; a stop request raises all that run.
std::mutex g_flags_lock;
std::vector<std::shared_ptr<std::atomic<bool>>> g_flags;

// Adds a fresh stop flag to g_flags for as long as it is in scope and removes it on destruction.
// The shared pointer keeps the flag alive for the deletion that reads it.
struct FlagRegistration {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  FlagRegistration() {
    std::lock_guard g(g_flags_lock);
    g_flags.push_back(flag);
  }
  ~FlagRegistration() {
    std::lock_guard g(g_flags_lock);
    std::erase(g_flags, flag);
  }
};

// The mount point of an exact path, shown as text.
std::string drive_text(const std::string& os_path) {
  return lossy_utf8(volume_key(os_path));
}

// An item chosen for deletion: its node id, the path shown to the user and the path handed to the
// system.
struct Selected {
  uint32_t id = 0;
  std::string display;
  std::string os_path;
};

// ---- plan_delete ----

struct BlockedRow {
  uint32_t id;
  std::string path;
  std::string reason;
  bool warn_only;
};

std::string strings_json(const std::vector<std::string>& list) {
  return json_dump(Json(list));
}

// Takes the tree lock twice. The first pass checks protection for the top-level selection. The
// second pass, after the free-space count has been started, rechecks the items and gathers sizes,
// rows, recycle-bin fits and cleanup rules. No delete work is started here; the reply describes
// what delete_items would do.
Reply plan_delete_command(const Args& args, CommandContext& ctx) {
  auto ids_arg = args.get<std::vector<uint32_t>>("ids");
  if (!ids_arg) return reply_error(ids_arg.error());
  // Computed before the session is read, so that a failure there fails the whole plan.
  auto suggested = suggestions_compute(ctx.state);
  if (!suggested) return reply_error(std::move(suggested.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::shared_ptr<ScanShared> scan = session->shared;

  std::vector<Selected> deletable;
  std::vector<BlockedRow> blocked;
  {
    TreeGuard guard = lock_tree(scan, "plan_delete");
    const Tree& t = guard.tree();
    for (uint32_t id : top_level_ids(t, *ids_arg)) {
      Selected s{id, node_path(t, id), node_nt_path(t, id)};
      auto verdict = protection_verdict_for(s.display);
      if (verdict) blocked.push_back({id, s.display, verdict->text, verdict->warn_only});
      // A warn-only item appears in both lists: it is shown as a warning and stays deletable.
      if (!verdict || verdict->warn_only) deletable.push_back(std::move(s));
    }
  }
  // A test hook can hold planning here for the given number of milliseconds.
  if (auto slow = parse_hook_ms(test_hook_env("KORVELUND_TEST_SLOW_PLAN_MS").value_or("")))
    std::this_thread::sleep_for(std::chrono::milliseconds(*slow));
  // Checked again because the scan may have been closed while the lock was released.
  if (!current_session(ctx.state)) return reply_error(std::string(kNoScanText));
  std::vector<uint32_t> asked;
  for (const Selected& s : deletable) asked.push_back(s.id);
  const BasketAnswer honest = basket_honest_start(session->scan_id, scan, asked);

  // Each item is judged by the trash of its own file system.
  std::map<std::string, BinInfo> bins;
  for (const Selected& s : deletable) {
    std::string drive = volume_key(s.os_path);
    // Each volume's bin is queried only once, however many items it holds.
    if (!bins.count(drive)) bins.emplace(drive, bin_info_for_volume(drive));
  }
  // The drive and bin in the reply describe the first deletable item's volume only. With nothing
  // deletable, they are an empty text and a default BinInfo.
  const std::string drive = deletable.empty() ? std::string() : drive_text(deletable.front().os_path);
  const BinInfo bin = deletable.empty() ? BinInfo{} : bins[volume_key(deletable.front().os_path)];

  std::vector<uint32_t> ids, too_big;
  std::vector<ListRow> rows;
  std::vector<std::string> rule_ids;
  uint64_t total = 0;
  // The suggestions are an immutable copy, so their rule map needs no tree lock.
  std::unordered_map<uint32_t, const std::string*> rule_of;
  const auto& rules = cleanup_rules();
  for (const RuleGroup& g : suggested->first->groups)
    for (uint32_t n : g.ids) rule_of[n] = &rules[g.rule].id;
  {
    TreeGuard guard = lock_tree(scan, "plan_delete");
    const Tree& t = guard.tree();
    for (const Selected& s : deletable) {
      // Skips items that vanished or were removed between the two passes, so they are neither
      // counted nor listed.
      if (!t.has(s.id) || t.nodes[s.id].removed()) continue;
      ids.push_back(s.id);
      const uint64_t size = t.nodes[s.id].size;
      total += size;
      rows.push_back(list_row(t, s.id));
      const BinInfo& own = bins[volume_key(s.os_path)];
      // An item is too big for its own volume's bin when that bin is disabled or the item is
      // larger than the bin's capacity. For example, a 12 GB folder on a volume whose bin holds 10
      // GB is listed here.
      if (own.disabled || (own.capacity && size > *own.capacity)) too_big.push_back(s.id);
      // Walks from the item up through its parents to the nearest node that belongs to a
      // suggestion group, records that group's rule id once, and stops there.
      for (uint32_t at = s.id; at != NO_NODE && t.has(at); at = t.nodes[at].parent) {
        auto hit = rule_of.find(at);
        if (hit == rule_of.end()) continue;
        if (std::find(rule_ids.begin(), rule_ids.end(), *hit->second) == rule_ids.end())
          rule_ids.push_back(*hit->second);
        break;
      }
    }
  }
  for (ListRow& r : rows) resolve_row(r);
  // Hard blocks come first and warnings after, and within each kind the selection order is kept.
  std::stable_sort(blocked.begin(), blocked.end(),
                   [](const BlockedRow& a, const BlockedRow& b) { return !a.warn_only && b.warn_only; });
  // The running process list is read only when some rule matched.
  std::vector<std::string> close_apps =
      rule_ids.empty() ? std::vector<std::string>{} : running_tools(rule_ids, running_process_names());

  std::string rows_json;
  row_list_json(rows_json, rows);
  std::string blocked_json = "[";
  for (size_t i = 0; i < blocked.size(); ++i) {
    if (i) blocked_json += ',';
    JsonObjectWriter w;
    json_entry_u64(w, "id", blocked[i].id);
    json_entry_str(w, "path", blocked[i].path);
    json_entry_str(w, "reason", blocked[i].reason);
    json_entry_bool(w, "warnOnly", blocked[i].warn_only);
    blocked_json += std::move(w).finish();
  }
  blocked_json += ']';
  JsonObjectWriter w;
  json_entry_value(w, "ids", json_ids(ids));
  json_entry_u64(w, "total", total);
  json_entry_value(w, "rows", rows_json);
  json_entry_value(w, "blocked", blocked_json);
  json_entry_str(w, "drive", drive);
  json_entry_value(w, "bin", bin_info_json(bin));
  json_entry_value(w, "tooBigForBin", json_ids(too_big));
  json_entry_value(w, "closeApps", strings_json(close_apps));
  if (honest.result) {
    // freed is capped at the planned total and the rest is reported as shared. For example, a
    // total of 10 GB with 7 GB freed gives freed 7 GB and shared 3 GB.
    const uint64_t freed = std::min(total, honest.result->freed);
    json_entry_u64(w, "freed", freed);
    json_entry_u64(w, "shared", total - freed);
  } else {
    json_entry_null(w, "freed");
    json_entry_null(w, "shared");
  }
  return reply_json(std::move(w).finish());
}

// ---- delete_items ----

struct Progress {
  std::mutex lock;
  EventSink* events = nullptr;
  std::string current, phase;
  std::optional<Clock::time_point> last_emit;
  uint64_t done_bytes = 0, done_files = 0, done = 0, index = 0, current_bytes = 0, current_files = 0,
           current_count = 0, current_files_done = 0, phase_n = 0, phase_total = 0;
  uint64_t total_bytes = 0, total = 0, total_files = 0;
  bool permanent = false;

  // Called with the lock held.
  void emit(bool force) {
    auto now = Clock::now();
    // Unforced updates are throttled to one every 150 ms. last_emit advances even when no event
    // sink is set.
    if (!force && last_emit && now - *last_emit < std::chrono::milliseconds(150)) return;
    last_emit = now;
    if (!events) return;
    Json p;  // a plain map: keys in byte order
    // The done counts are capped at their totals, so the progress never shows more than 100%.
    p["doneBytes"] = std::min(done_bytes, total_bytes);
    p["totalBytes"] = total_bytes;
    p["done"] = done;
    p["index"] = index;
    p["total"] = total;
    p["doneFiles"] = std::min(done_files, total_files);
    p["totalFiles"] = total_files;
    p["current"] = current;
    p["currentBytes"] = current_bytes;
    p["currentFiles"] = current_files;
    p["currentCount"] = current_count;
    p["currentFilesDone"] = current_files_done;
    p["permanent"] = permanent;
    p["phase"] = phase;
    p["phaseN"] = phase_n;
    p["phaseTotal"] = phase_total;
    events->emit("delete-progress", json_dump(p));
  }

  // When an item starts, index becomes the next item's number. A permanent deletion counts the
  // item as done at that point, while recycling adds current_count on each Advanced message
  // instead. Listing, Probing and Working only change the phase.
  void update(const DeleteProgressMsg& m) {
    using K = DeleteProgressMsg::Kind;
    std::lock_guard g(lock);
    switch (m.kind) {
      case K::ItemStarted:
        index = done + 1;
        current = m.path;
        current_bytes = m.bytes;
        current_files = m.files;
        current_count = m.count;
        current_files_done = 0;
        phase = "working";
        if (permanent) done += 1;
        emit(true);
        return;
      case K::Advanced:
        done_bytes += m.bytes;
        done_files += m.files;
        current_files_done += m.files;
        if (!permanent) done += current_count;
        emit(false);
        return;
      default:
        break;
    }
    // A change of phase is always sent. A repeated phase only updates its counters through the
    // throttle.
    std::string next = m.kind == K::Listing ? "listing" : m.kind == K::Probing ? "probing" : "working";
    bool changed = next != phase;
    phase = std::move(next);
    // phase_n is kept only for Listing and Probing, and phase_total only for Probing.
    phase_n = m.kind == K::Working ? 0 : m.n;
    phase_total = m.kind == K::Probing ? m.total : 0;
    emit(changed);
  }
};

struct PartialRow {
  uint32_t id;
  std::string path;
  std::string os_path;
  DeleteOutcome outcome;
};

// Selects and protection-checks the items under the tree lock and runs the deletion with no tree
// lock held. It then applies each outcome to the tree, rescans folders that were only partly
// deleted, records history and replies with a full account.
Reply delete_items_command(const Args& args, CommandContext& ctx) {
  auto ids_arg = args.get<std::vector<uint32_t>>("ids");
  if (!ids_arg) return reply_error(ids_arg.error());
  auto permanent_arg = args.get<bool>("permanent");
  if (!permanent_arg) return reply_error(permanent_arg.error());
  const bool permanent = *permanent_arg;
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::shared_ptr<ScanShared> scan = session->shared;

  struct Failed {
    uint32_t id;
    std::string path, reason;
  };
  std::vector<Failed> failed;
  std::vector<Selected> selected;
  std::vector<DeleteJobItem> items;
  {
    TreeGuard guard = lock_tree(scan, "delete_items");
    const Tree& t = guard.tree();
    for (uint32_t id : top_level_ids(t, *ids_arg)) {
      std::string display = node_path(t, id);
      auto verdict = protection_verdict_for(display);
      // Hard-blocked items go straight to the failures and are never handed to the deletion.
      if (verdict && !verdict->warn_only) {
        failed.push_back({id, display, verdict->text});
        continue;
      }
      const Node& n = t.nodes[id];
      DeleteJobItem item{node_nt_path(t, id), display, n.size, n.files,
                         n.is_dir() && !(n.flags & FLAG_REPARSE)};
      selected.push_back({id, display, item.path});
      items.push_back(std::move(item));
    }
  }

  Progress progress;
  progress.events = ctx.app.events;
  progress.permanent = permanent;
  progress.total = items.size();
  for (const DeleteJobItem& it : items) {
    progress.total_bytes += it.bytes;
    // Each item counts as at least one file, so an item reporting 0 files still adds 1 to the
    // total.
    progress.total_files += std::max<uint64_t>(it.files, 1);
  }
  const auto start = Clock::now();
  const uint64_t started_at = history::unix_seconds_of(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The stop flag and the busy mark are held until the command returns, which covers the tree
  // updates and the history entry as well as the deletion.
  FlagRegistration stop;
  BusyMark busy(BusyKind::Delete);
  std::optional<uint64_t> free_before, free_after;
  // Free space is measured only for permanent deletion, and only on the first item's volume.
  if (permanent && !items.empty()) free_before = free_space_of(items.front().path);
  DeleteSink sink = [&progress](const DeleteProgressMsg& m) { progress.update(m); };
  std::vector<DeleteOutcome> outcomes =
      permanent ? delete_permanent_list(items, *stop.flag, sink) : recycle_list(items, *stop.flag, 700, sink);
  {
    std::lock_guard g(progress.lock);
    // After the run, done is recounted as every outcome that was not stopped, and a final forced
    // update is sent.
    progress.done = static_cast<uint64_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [](const DeleteOutcome& o) { return o.status != S::Stopped; }));
    progress.emit(true);
  }
  if (permanent && !items.empty()) free_after = free_space_of(items.front().path);
  uint64_t freed_estimate = 0;
  for (const DeleteOutcome& o : outcomes) freed_estimate += o.freed;

  uint64_t done = 0, bytes = 0, stopped_bytes = 0;
  std::vector<uint32_t> stopped;
  std::vector<PartialRow> partial;
  {
    // outcomes, items and selected share indices because items and selected were filled together.
    // The tree lock is taken directly because outcomes are written into the tree.
    std::lock_guard lock(scan->tree_lock);
    for (size_t i = 0; i < items.size(); ++i) {
      const DeleteOutcome& o = outcomes[i];
      switch (o.status) {
        case S::Done:
          // A fully deleted node is taken out of the tree, and the bytes it reports count toward
          // the freed total.
          bytes += remove_node(scan->tree, selected[i].id);
          done += 1;
          break;
        case S::Stopped:
          stopped.push_back(selected[i].id);
          stopped_bytes += items[i].bytes;
          break;
        case S::Failed:
          failed.push_back({selected[i].id, selected[i].display, o.reason});
          break;
        case S::Partial:
          // A partial deletion counts only the bytes it removed. The folder is rescanned below so
          // that the tree shows what is left.
          bytes += o.bytes_done;
          partial.push_back({selected[i].id, selected[i].display, selected[i].os_path, o});
          break;
      }
    }
  }
  // Rescans each partly deleted folder with no lock on the main tree. The fresh tree is grafted in
  // only if the node is still present, not removed and still a folder.
  for (const PartialRow& p : partial) {
    auto fresh = scan_folder_plain(p.os_path);
    if (!fresh) continue;
    Tree tree;
    {
      std::lock_guard l(fresh->shared->tree_lock);
      // Moves the fresh tree out and leaves an empty one behind, so the copy is not made while the
      // rescan's lock is held.
      tree = std::exchange(fresh->shared->tree, Tree{});
    }
    if (tree.nodes.empty()) continue;
    std::lock_guard lock(scan->tree_lock);
    const Tree& t = scan->tree;
    if (t.has(p.id) && !t.nodes[p.id].removed() && t.nodes[p.id].is_dir())
      graft_subtree(scan->tree, p.id, std::move(tree));
  }
  const std::string drive = items.empty() ? std::string() : drive_text(items.front().path);

  // History: every item handed over that was not stopped.
  std::vector<Item> entry_items;
  size_t ok_items = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (outcomes[i].status == S::Stopped) continue;
    bool ok = outcomes[i].status == S::Done;
    ok_items += ok;
    entry_items.push_back({items[i].display, items[i].bytes, ok});
  }
  // Failures include protection blocks, failed deletions and partial ones.
  const size_t failures = failed.size() + partial.size();
  if (!entry_items.empty()) {
    std::string note = failures == 0 ? fmt::format("{} 項完成", entry_items.size())
                                     : fmt::format("{} 項完成，{} 項失敗", ok_items, failures);
    Entry e = history_entry_new(permanent ? "delete" : "recycle", std::move(entry_items), bytes, std::nullopt,
                                std::move(note));
    e.started = started_at;
    history_append(std::move(e));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  log("delete", "{} {} items, {} bytes, {} failed, {} partial, {} stopped in {:.0f} ms",
      permanent ? "permanently deleted" : "recycled", done, bytes, failed.size(), partial.size(),
      stopped.size(), ms);
  // The bin is read again after the deletion, so the reply shows its state now, for the first
  // item's volume.
  const BinInfo bin = drive.empty() ? BinInfo{} : bin_info_for_volume(volume_key(items.front().path));

  std::string failed_json = "[";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i) failed_json += ',';
    JsonObjectWriter f;
    json_entry_u64(f, "id", failed[i].id);
    json_entry_str(f, "path", failed[i].path);
    json_entry_str(f, "reason", failed[i].reason);
    failed_json += std::move(f).finish();
  }
  failed_json += ']';
  std::string partial_json = "[";
  for (size_t i = 0; i < partial.size(); ++i) {
    if (i) partial_json += ',';
    JsonObjectWriter f;
    json_entry_u64(f, "id", partial[i].id);
    json_entry_str(f, "path", partial[i].path);
    json_entry_u64(f, "bytesDone", partial[i].outcome.bytes_done);
    json_entry_u64(f, "filesLeft", partial[i].outcome.files_left);
    json_entry_u64(f, "bytesLeft", partial[i].outcome.bytes_left);
    json_entry_str(f, "reason", partial[i].outcome.reason);
    partial_json += std::move(f).finish();
  }
  partial_json += ']';
  // Writes a missing measurement as JSON null.
  auto opt_u64 = [](std::optional<uint64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
  JsonObjectWriter w;
  json_entry_bool(w, "permanent", permanent);
  json_entry_u64(w, "done", done);
  json_entry_u64(w, "bytes", bytes);
  json_entry_value(w, "failed", failed_json);
  json_entry_value(w, "stopped", json_ids(stopped));
  json_entry_u64(w, "stoppedBytes", stopped_bytes);
  json_entry_value(w, "partial", partial_json);
  json_entry_value(w, "freeBefore", opt_u64(free_before));
  json_entry_value(w, "freeAfter", opt_u64(free_after));
  json_entry_u64(w, "freedEstimate", freed_estimate);
  json_entry_str(w, "drive", drive);
  json_entry_value(w, "bin", bin_info_json(bin));
  return reply_json(std::move(w).finish());
}

// Raises every running deletion's stop flag and tells the window that stopping has begun.
Reply cancel_delete_command(const Args&, CommandContext& ctx) {
  cancel_running_deletions();
  if (ctx.app.events) ctx.app.events->emit("delete-stopping", "true");
  return reply_null();
}

Reply recycle_bin_info_command(const Args& args, CommandContext&) {
  auto root = args.get<std::string>("root");
  if (!root) return reply_error(root.error());
  return reply_json(bin_info_json(bin_info_for_volume(*root)));
}

Reply empty_recycle_bin_command(const Args& args, CommandContext&) {
  auto root = args.get<std::string>("root");
  if (!root) return reply_error(root.error());
  log("recycle-bin", "empty {}", *root);
  auto emptied = empty_bin(*root);
  if (!emptied) return reply_error(std::move(emptied.error()));
  return reply_null();
}

// Gives the path of a node to show to the user, or the path to hand to the system when "os" is
// set.
std::expected<std::string, std::string> node_text(AppState& state, uint32_t id, bool os) {
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  TreeGuard guard = lock_tree(session->shared, "path_of");
  const Tree& t = guard.tree();
  if (!t.has(id)) return std::unexpected(no_node_text(id));
  return os ? node_nt_path(t, id) : node_path(t, id);
}

}  // namespace

std::expected<std::string, std::string> path_of(AppState& state, uint32_t id) {
  return node_text(state, id, false);
}

std::expected<std::string, std::string> os_path_of(AppState& state, uint32_t id) {
  return node_text(state, id, true);
}

// Returns whether any deletion was running when the flags were raised.
bool cancel_running_deletions() {
  std::lock_guard g(g_flags_lock);
  for (auto& f : g_flags) f->store(true);
  return !g_flags.empty();
}

// Only cancel_delete stays on the default pool, so a stop request is not stuck behind the deletion
// it is meant to stop.
void register_delete_commands(Router& r) {
  register_command(r, "plan_delete", plan_delete_command, Pool::Blocking);
  register_command(r, "delete_items", delete_items_command, Pool::Blocking);
  register_command(r, "cancel_delete", cancel_delete_command);
  register_command(r, "recycle_bin_info", recycle_bin_info_command, Pool::Blocking);
  register_command(r, "empty_recycle_bin", empty_recycle_bin_command, Pool::Blocking);
}

}  // namespace kv::app
