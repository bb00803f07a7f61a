// The growth-trend history: one snapshot of every saved scan's root totals and largest children, kept
// per root in scan-history.json, and the series the growth chart draws from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/model/tree.h"

namespace kv {

inline constexpr size_t TREND_TOP = 20;
inline constexpr size_t TREND_CAP = 200;

struct Snapshot {
  std::string root;
  uint64_t at = 0;
  uint64_t size = 0;
  uint64_t files = 0;
  std::vector<std::pair<std::string, uint64_t>> top;
};

struct TrendHistory {
  std::vector<Snapshot> snaps;
};

using TrendSeries = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

std::filesystem::path trend_history_path(const std::filesystem::path& data_dir);
// The history in the file; empty when it is missing. A file that exists but does not read is set
// aside as "scan-history.json.bad" (logged under "[trend]") so the next save never loses it silently.
TrendHistory trend_history_load(const std::filesystem::path& path);
// The lenient reader of the file's text (keys in any order, positional forms); none when malformed.
std::optional<TrendHistory> trend_history_parse(std::string_view text);
Snapshot trend_snapshot_of(const Tree& tree, uint64_t at);
// Appends and keeps at most TREND_CAP snapshots per root (lower-cased), dropping the first in file order.
void trend_snapshot_add(TrendHistory& history, Snapshot snapshot);
// Compact JSON through "scan-history.json.tmp" and a rename.
std::expected<void, std::string> trend_history_save(const TrendHistory& history,
                                                    const std::filesystem::path& path);

// The snapshots of one root (trailing '/' trimmed, lower-cased on both sides), sorted by time.
std::vector<Snapshot> trend_snaps_of_root(const TrendHistory& history, std::string_view root);
TrendSeries trend_series(const std::vector<Snapshot>& snaps, size_t count);

// "top":[[name,size],...] into an object being written.
void top_list_json(JsonObjectWriter& w, const std::vector<std::pair<std::string, uint64_t>>& top);
std::string history_json(const TrendHistory& history);
std::string trend_json(const std::vector<Snapshot>& snaps, const TrendSeries& series);

// Loads the history in the data folder, adds `snapshot` and saves it, under one process-wide lock; a
// failure is the save error's text.
std::expected<void, std::string> trend_record(const std::filesystem::path& data_dir, Snapshot snapshot);
// The same with the snapshot of `tree` taken at `at` (Unix seconds); the caller holds the tree's lock.
std::expected<void, std::string> trend_record_snapshot(const std::filesystem::path& data_dir,
                                                       const Tree& tree, uint64_t at);

}  // namespace kv
