// The follow-up of a finished scan (save, comparison with the previous save, honest reclaimable
// total) and the change commands that read what it left.
#include "app/followup.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/model/index.h"
#include "core/model/rows.h"
#include "core/model/save.h"
#include "core/scan/usn.h"
#include "core/scan/volumes.h"

namespace kv::app {

namespace {

// Scan ids only grow, so a slot already written by a later scan belongs to a newer one.
bool slot_is_ours_to_write(const ScanChangesSlot& slot, uint64_t scan_id) {
  // A slot never written is free to take. Equal ids let a scan move its own slot from Computing to
  // Ready. With the slot at scan 7, scans 7 and 9 may write, but scan 5 may not.
  return !slot.scan_id || *slot.scan_id <= scan_id;
}

// A write from an older scan is dropped whole. The old comparison is moved into released, so it is
// destroyed when the function returns, after the lock is gone.
void write_slot(AppState& state, uint64_t scan_id, ScanChangesState s, uint64_t prev_at, uint64_t prev_bytes,
                std::optional<TreeDiff> diff) {
  std::optional<TreeDiff> released;
  {
    std::lock_guard guard(state.scan_changes.lock);
    ScanChangesSlot& slot = state.scan_changes;
    if (!slot_is_ours_to_write(slot, scan_id)) return;
    released = std::move(slot.diff);
    slot.scan_id = scan_id;
    slot.state = s;
    slot.prev_at = prev_at;
    slot.prev_bytes = prev_bytes;
    slot.diff = std::move(diff);
  }
  // `released` (a possibly large comparison) is freed outside the slot lock.
}

// False when there is no session or a different scan is now on show.
bool is_current_scan(AppState& state, uint64_t scan_id) {
  auto session = current_session(state);
  return session && session->scan_id == scan_id;
}

// Gets its own copy of the tree, so the honest job runs without the tree lock. This thread waits
// for the job to finish. The index is updated only when this follow-up produced a save, and it
// passes that save's header stamp along with the total.
void honest_total(AppState& state, uint64_t scan_id, Tree copy, const std::optional<Header>& saved,
                  const std::string& root) {
  // The job slot holds one job; a replaced scan must not push out the job of the scan on show.
  if (!is_current_scan(state, scan_id)) return;
  std::shared_ptr<HonestJob> job = honest_job_start(scan_id, std::move(copy));
  // When honest_job_start gives no job, nothing further is done.
  if (!job) return;
  honest_job_wait(*job);
  std::optional<uint64_t> reclaimable;
  {
    std::lock_guard guard(job->result_lock);
    if (job->result) reclaimable = reclaimable_from_honest(*job->result, cleanup_rules());
  }
  if (!reclaimable || !saved) return;
  auto updated = index_set_reclaimable(index_dir(active_data_dir()), root, *reclaimable, index_stamp(*saved));
  if (!updated) log_line("index", "header update failed: " + updated.error());
}

}  // namespace

// The delta is in GB with its sign, delta divided by 2^30: -536870912 bytes prints as -0.50 GB.
std::string changes_line_text(uint64_t prev_at, const TreeDiff& diff, double ms) {
  return fmt::format("vs {}: {:+.2f} GB, {} folders, {} new, {} removed, {} resized in {:.0f} ms", prev_at,
                     static_cast<double>(diff.delta) / 1073741824.0, diff.folders.size(), diff.addedFiles,
                     diff.removedFiles, diff.resizedFiles, ms);
}

// A row adds its freed bytes once, at the first rule with the same id that is neither Risky nor
// no_delete. Rows with no such rule add nothing. For example, rows a:100 and b:50, where only b's
// rule is Risky, sum to 100.
uint64_t reclaimable_from_honest(const std::map<std::string, HonestCounts>& rows,
                                 const std::vector<Rule>& rules) {
  uint64_t sum = 0;
  for (const auto& [id, counts] : rows) {
    for (const Rule& r : rules) {
      if (r.id == id && r.risk != Risk::Risky && !r.no_delete) {
        sum += counts.freed;
        break;
      }
    }
  }
  return sum;
}

// The steps run in order: check for loss, read the previous save, mark Computing, save, copy the
// tree, compare and publish, and only then the reclaimable total.
void after_scan(AppState& state, const std::shared_ptr<ScanShared>& scan, uint64_t scan_id,
                std::optional<std::pair<uint64_t, int64_t>> usn) {
  // The root vanished mid-walk: what was read is no picture of the folder, and the good save stays.
  if (scan->lost.load()) {
    log_line("index", "not saved: the scanned folder disappeared during the scan");
    return;
  }
  const std::string data_dir = active_data_dir();
  const auto folder = index_dir(data_dir);
  const auto t0 = std::chrono::steady_clock::now();

  // Any failure to read the previous save counts as a first scan of the root.
  auto previous = read_index(folder, scan->root);
  std::optional<std::pair<uint64_t, uint64_t>> prev_ref;
  if (previous) {
    prev_ref = std::pair{previous->header.scannedAt, previous->header.bytes};
    // Computing is published only when a comparison will follow. A first scan goes from the save
    // straight to None.
    write_slot(state, scan_id, ScanChangesState::Computing, 0, 0, std::nullopt);
  }

  // saved may be empty. In that case honest_total skips the index update.
  std::optional<Header> saved = save_scan_index(*scan, data_dir, usn, prev_ref);

  Tree copy;
  {
    TreeGuard guard = lock_tree(*scan, "after_scan");
    // A full copy is taken under the lock, so neither the comparison nor the honest job holds the
    // tree lock.
    copy = guard.tree();
  }

  if (!previous) {
    write_slot(state, scan_id, ScanChangesState::None, 0, 0, std::nullopt);
  } else {
    TreeDiff diff = tree_diff(previous->tree, copy, kChangeRowLimit);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log_line("changes", changes_line_text(previous->header.scannedAt, diff, ms));
    write_slot(state, scan_id, ScanChangesState::Ready, previous->header.scannedAt, previous->header.bytes,
               std::move(diff));
    // Replacing the value with an error frees the previous tree before the honest total, which
    // waits for its whole job.
    previous = std::unexpected(std::string());  // the previous tree is not needed any more
  }

  honest_total(state, scan_id, std::move(copy), saved, scan->root);
}

// Answers the default value unless the slot belongs to exactly this scan. A Ready slot with no
// comparison also gives the default. The comparison is copied out while the lock is held.
ScanChanges scan_changes_for(AppState& state, uint64_t scan_id) {
  ScanChanges out;
  std::lock_guard guard(state.scan_changes.lock);
  const ScanChangesSlot& slot = state.scan_changes;
  if (!slot.scan_id || *slot.scan_id != scan_id) return out;
  if (slot.state == ScanChangesState::Computing) {
    out.state = ScanChangesState::Computing;
  } else if (slot.state == ScanChangesState::Ready && slot.diff) {
    out.state = ScanChangesState::Ready;
    out.prevAt = slot.prev_at;
    out.prevBytes = slot.prev_bytes;
    out.diff = slot.diff;
  }
  return out;
}

namespace {

Reply scan_changes_command(const Args&, CommandContext& ctx) {
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  return reply_json(scan_changes_json(scan_changes_for(ctx.state, session->scan_id)));
}

// At most 200 rows are listed; the window is 86400 seconds, which is 24 hours.
constexpr size_t kRecentChangeRows = 200;
constexpr int64_t kRecentWindowSeconds = 86400;

// Named slot: the journal opener, replaced only by tests.
struct UsnOpenerSlot {
  std::mutex lock;
  UsnSourceOpener opener;
};
// A function-local static, built on first use.
UsnOpenerSlot& usn_opener_slot() {
  static UsnOpenerSlot slot;
  return slot;
}

// The opener is copied under the lock and called outside it, so a slow open does not hold the
// lock. An empty opener falls back to the NTFS journal.
std::expected<std::unique_ptr<UsnSource>, std::string> open_journal(const std::string& root) {
  UsnSourceOpener opener;
  {
    std::lock_guard guard(usn_opener_slot().lock);
    opener = usn_opener_slot().opener;
  }
  return opener ? opener(root) : open_ntfs_journal(root);
}

// rows and what are paired by index. The three counts follow the array, and the final "}}}" in the
// format writes the single closing brace, giving
// {"rows":[...],"created":2,"deleted":1,"records":40}.
std::string recent_changes_json(const std::vector<ListRow>& rows, const std::vector<std::string>& what,
                                const UsnNodeChanges& c) {
  std::string out = "{\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    JsonObjectWriter w;
    list_row_entries_json(w, rows[i]);
    w.key("what");
    json_write_string(w.out, what[i]);
    out += std::move(w).finish();
  }
  out += "]";
  out += fmt::format(",\"created\":{},\"deleted\":{},\"records\":{}}}", c.created, c.deleted, c.records);
  return out;
}

Reply recent_changes_command(const Args&, CommandContext& ctx) {
  // Refusals come in this order: elevation, session, root form, journal errors, and then a tree
  // without file references.
  if (!process_elevated()) return reply_error("需要系統管理員權限才能讀取 NTFS 的變更紀錄。");
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  const std::shared_ptr<ScanShared> scan = session->shared;
  // Only roots that begin with '/' are accepted.
  if (scan->root.empty() || scan->root.front() != '/') return reply_error("只支援本機磁碟");

  // The journal is read without any lock; only the window's records are kept.
  const int64_t now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // When the clock reads less than a day since the epoch, the window start is clamped to the
  // epoch.
  const int64_t since = unix_to_filetime(std::max<int64_t>(now - kRecentWindowSeconds, 0));
  auto source = open_journal(scan->root);
  if (!source) return reply_error(std::move(source.error()));
  auto info = (*source)->query();
  if (!info) return reply_error(std::move(info.error()));
  // The journal is read from its first record, with the window passed in. All of this happens
  // before the tree lock is taken.
  auto records = read_usn_since(**source, info->journal_id, info->first_usn, UsnWindow{since, true});
  if (!records) return reply_error(std::move(records.error()));

  std::vector<ListRow> rows;
  std::vector<std::string> what;
  UsnNodeChanges changes;
  {
    TreeGuard guard = lock_tree(*scan, "recent_changes");
    const Tree& tree = guard.tree();
    // Matching journal records to nodes needs a file reference for every node. A count that
    // differs means this tree cannot be matched.
    if (tree.file_refs.size() != tree.nodes.size()) {
      return reply_error("這次是一般掃描；用系統管理員身分重新掃描（快速掃描）後才能對應變更紀錄。");
    }
    changes = usn_recent_changes(tree, *records, since);
    // The created, deleted and records counts cover every change, but only the first 200 rows are
    // listed.
    const size_t n = std::min(changes.rows.size(), kRecentChangeRows);
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(list_row(tree, changes.rows[i].first));
      what.push_back(usn_reason_text(changes.rows[i].second));
    }
  }
  resolve_rows(rows);
  return reply_json(recent_changes_json(rows, what, changes));
}

}  // namespace

void set_usn_source_for_tests(UsnSourceOpener opener) {
  std::lock_guard guard(usn_opener_slot().lock);
  usn_opener_slot().opener = std::move(opener);
}

void register_changes_commands(Router& r) {
  register_command(r, "scan_changes", scan_changes_command);
  register_command(r, "recent_changes", recent_changes_command, Pool::Blocking);
}

}  // namespace kv::app
