/*
 * Saves a finished scan's tree as its index file and records a trend entry. save_scan_index fills
 * the header, including the reclaimable total from the cleanup rules. It copies the index snapshot
 * and the trend snapshot while holding the tree lock, then records the trend history and writes
 * the index after releasing the lock. It returns the header on success, or nullopt when the tree
 * has no nodes or the index write fails; a trend failure is only logged.
 */
#include "core/model/save.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/rules/match.h"
#include "core/views/trend.h"

namespace kv {

namespace {

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0 instead of wrapping around.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

std::optional<Header> save_scan_index(ScanShared& scan, const std::filesystem::path& data_dir,
                                      std::optional<std::pair<uint64_t, int64_t>> usn,
                                      std::optional<std::pair<uint64_t, uint64_t>> prev) {
  const auto started = std::chrono::steady_clock::now();
  Header h;
  // Declared outside the lock's scope so the snapshot outlives it; it is assigned under the lock.
  std::expected<IndexSnapshot, std::string> snapshot = std::unexpected(std::string());
  Snapshot trend;
  double held_ms = 0;
  {
    // Taken directly, not through the command layer's named lock; held only to read the tree, while
    // compressing and writing run after it so list and info commands are not kept waiting.
    std::lock_guard guard(scan.tree_lock);
    const Tree& tree = scan.tree;
    if (tree.nodes.empty()) {
      log_line("index", "save failed: 掃描結果沒有根資料夾");
      return std::nullopt;
    }

    h.root = scan.root;
    h.scannedAt = unix_seconds_now();
    // Node 0 is read as the root, and its files, dirs and size become the header totals.
    h.files = tree.nodes[0].files;
    h.dirs = tree.nodes[0].dirs;
    h.bytes = tree.nodes[0].size;
    h.nodes = tree.nodes.size();
    h.usn = usn;
    h.fileBytes = 0;

    const std::vector<Rule>& rules = cleanup_rules();
    // Rules are matched from node 0 at the current time; only groups whose rule is not Risky add
    // to reclaimable.
    const auto groups = rules_match(tree, 0, rules, unix_seconds_now(), [](uint32_t) { return false; });
    uint64_t reclaimable = 0;
    for (const RuleGroup& g : groups)
      if (rules[g.rule].risk != Risk::Risky) reclaimable += g.bytes;
    h.reclaimable = reclaimable;
    // A fresh save is marked not honest; index_set_reclaimable is what sets honest in the saved
    // header.
    h.honest = false;
    h.prev = prev;

    snapshot = index_snapshot(tree, h);
    trend = trend_snapshot_of(tree, unix_seconds_now());
    // held_ms covers the time from the start until both copies are done, and the log line reports
    // it.
    held_ms = ms_between(started, std::chrono::steady_clock::now());
  }

  // The history file is read and written after the lock: only the snapshot needs the tree.
  if (auto recorded = trend_record(data_dir, std::move(trend)); !recorded)
    log_line("trend", "save failed: " + recorded.error());

  // A failed snapshot is carried into written, so a single branch logs either failure.
  auto written = snapshot ? write_index_snapshot(index_dir(data_dir), std::move(*snapshot))
                          : std::expected<WrittenIndex, std::string>(std::unexpected(snapshot.error()));
  if (written) {
    log_line("index",
             fmt::format("saved {} ({:.1f} MB) in {:.0f} ms, tree lock held {:.0f} ms",
                         lossy_utf8(written->path.native()), static_cast<double>(written->size) / 1048576.0,
                         ms_between(started, std::chrono::steady_clock::now()), held_ms));
  } else {
    log_line("index", "save failed: " + written.error());
  }

  if (!written) return std::nullopt;
  // The header returned still has fileBytes 0, because only listing fills it from the file size.
  return h;
}

}  // namespace kv
