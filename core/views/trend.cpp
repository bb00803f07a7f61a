/*
 * Keeps the scan-growth history as JSON and turns it into chart series. The readers accept either
 * an object with named fields or a positional array, both for each snapshot and for the file as a
 * whole; the writers always emit the object form. trend_record chains the steps under one
 * process-wide mutex. It loads the file, setting aside one that does not parse, then appends a
 * snapshot of a tree's root and its largest children, trims that root to TREND_CAP entries and
 * writes the file back.
 */
#include "core/views/trend.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/model/order.h"
#include "platform/readfile.h"

namespace kv {

namespace {

// Drops every trailing '/' before lower-casing, so "/Data/" and "/data" compare equal, and "/"
// becomes the empty string on both sides of a comparison.
std::string trimmed_lower(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return to_lower(root);
}

// Reads an array of two-element arrays [name, bytes]. A pair with a missing or third element, or a
// wrong type, fails the whole list. Pairs are appended to s.top, so a second "top" key adds to the
// first.
bool read_top(JsonReader& r, Snapshot& s) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::string name;
    uint64_t bytes = 0;
    if (!r.begin_array() || !r.next_element() || !r.read_string(name) || !r.next_element() ||
        !r.read_u64(bytes) || r.next_element() || r.failed())
      return false;
    s.top.emplace_back(std::move(name), bytes);
  }
  return !r.failed();
}

// An object with the five fields in any order (others ignored), or the five values in order.
bool read_snapshot(JsonReader& r, Snapshot& s) {
  // Positional form: exactly root, at, size, files and top in that order, with nothing after the
  // fifth value.
  if (r.next_is('[')) {
    return r.begin_array() && r.next_element() && r.read_string(s.root) && r.next_element() &&
           r.read_u64(s.at) && r.next_element() && r.read_u64(s.size) && r.next_element() &&
           r.read_u64(s.files) && r.next_element() && read_top(r, s) && !r.next_element() && !r.failed();
  }
  if (!r.begin_object()) return false;
  // One bit per required field (root 1, at 2, size 4, files 8, top 16). All five give 31, so an
  // object missing any of them is rejected. A repeated scalar key overwrites the earlier value.
  unsigned seen = 0;
  std::string key;
  while (r.next_key(key)) {
    bool ok = true;
    if (key == "root") {
      ok = r.read_string(s.root), seen |= 1;
    } else if (key == "at") {
      ok = r.read_u64(s.at), seen |= 2;
    } else if (key == "size") {
      ok = r.read_u64(s.size), seen |= 4;
    } else if (key == "files") {
      ok = r.read_u64(s.files), seen |= 8;
    } else if (key == "top") {
      ok = read_top(r, s), seen |= 16;
    } else {
      ok = r.skip_value();
    }
    if (!ok) return false;
  }
  return !r.failed() && seen == 31;
}

// One bad snapshot rejects the whole list; there is no partial result.
bool read_snapshots(JsonReader& r, TrendHistory& h) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    Snapshot s;
    if (!read_snapshot(r, s)) return false;
    h.snaps.push_back(std::move(s));
  }
  return !r.failed();
}

void snapshot_json(std::string& out, const Snapshot& s) {
  JsonObjectWriter w;
  w.key("root");
  json_write_string(w.out, s.root);
  json_entry_u64(w, "at", s.at);
  json_entry_u64(w, "size", s.size);
  json_entry_u64(w, "files", s.files);
  top_list_json(w, s.top);
  out += std::move(w).finish();
}

void snaps_json(std::string& out, const std::vector<Snapshot>& snaps) {
  out += '[';
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (i) out += ',';
    snapshot_json(out, snaps[i]);
  }
  out += ']';
}

// A function-local static, so one mutex serves the whole process and exists before its first use.
std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path trend_history_path(const std::filesystem::path& data_dir) {
  return data_dir / "scan-history.json";
}

std::optional<TrendHistory> trend_history_parse(std::string_view text) {
  // A pull reader rather than a document: the file can hold thousands of snapshots.
  JsonReader r(text);
  TrendHistory h;
  bool found = false;
  if (r.next_is('[')) {
    // The whole file as a one-element array around the list.
    if (!r.begin_array() || !r.next_element() || !read_snapshots(r, h) || r.next_element())
      return std::nullopt;
    found = true;
  } else {
    if (!r.begin_object()) return std::nullopt;
    std::string key;
    while (r.next_key(key)) {
      const bool ok = key == "snaps" ? read_snapshots(r, h) : r.skip_value();
      if (!ok) return std::nullopt;
      found = found || key == "snaps";
    }
  }
  // A file with no "snaps" at all, or with text after the closing bracket or brace, counts as
  // malformed.
  if (!found || !r.at_end()) return std::nullopt;
  return h;
}

TrendHistory trend_history_load(const std::filesystem::path& path) {
  const auto text = read_file_bytes(path);
  // A missing or unreadable file is an empty history, not an error.
  if (!text) return {};
  if (auto h = trend_history_parse(*text)) return std::move(*h);
  // Never replace a history that does not read without keeping it.
  std::filesystem::path bad = path;
  bad += ".bad";
  std::error_code ec;
  // The error_code overload does not throw, and an existing .bad file is replaced by the rename.
  std::filesystem::rename(path, bad, ec);
  log_line("trend",
           ec ? fmt::format("{} does not read and could not be set aside: {}", path.string(), ec.message())
              : fmt::format("{} does not read; kept as {}", path.string(), bad.string()));
  return {};
}

Snapshot trend_snapshot_of(const Tree& tree, uint64_t at) {
  Snapshot s;
  // Node 0 is the root, so the tree must hold at least one node, which trend_record_snapshot
  // checks.
  const Node& root = tree.nodes[0];
  s.root = node_name(tree, 0);
  s.at = at;
  s.size = root.size;
  s.files = root.files;
  // Keeps at most TREND_TOP (20) children, in the order sorted_children returns for SortKey::Size.
  for (uint32_t c : sorted_children(tree, 0, SortKey::Size, true)) {
    if (s.top.size() == TREND_TOP) break;
    s.top.emplace_back(node_name(tree, c), tree.nodes[c].size);
  }
  return s;
}

void trend_snapshot_add(TrendHistory& history, Snapshot snapshot) {
  const std::string key = to_lower(snapshot.root);
  history.snaps.push_back(std::move(snapshot));
  std::vector<size_t> same;
  for (size_t i = 0; i < history.snaps.size(); ++i)
    if (to_lower(history.snaps[i].root) == key) same.push_back(i);
  // Example: with TREND_CAP 200 and 201 matching entries, drop is 1 and only the earliest matching
  // entry in file order goes. Other roots keep their entries and their relative order.
  if (same.size() <= TREND_CAP) return;
  const size_t drop = same.size() - TREND_CAP;
  std::vector<bool> gone(history.snaps.size(), false);
  for (size_t i = 0; i < drop; ++i) gone[same[i]] = true;
  std::vector<Snapshot> kept;
  kept.reserve(history.snaps.size() - drop);
  for (size_t i = 0; i < history.snaps.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(history.snaps[i]));
  history.snaps = std::move(kept);
}

std::expected<void, std::string> trend_history_save(const TrendHistory& history,
                                                    const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const std::string text = history_json(history);
  return write_file_atomic(
      path, [&](int fd) { return write_all_fd(fd, text.data(), text.size()); }, tmp);
}

std::vector<Snapshot> trend_snaps_of_root(const TrendHistory& history, std::string_view root) {
  const std::string key = trimmed_lower(root);
  std::vector<Snapshot> out;
  for (const Snapshot& s : history.snaps)
    if (trimmed_lower(s.root) == key) out.push_back(s);
  // stable_sort keeps file order among snapshots taken at the same time.
  std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.at < b.at; });
  return out;
}

TrendSeries trend_series(const std::vector<Snapshot>& snaps, size_t count) {
  TrendSeries out;
  std::vector<uint64_t> all;
  for (const Snapshot& s : snaps) all.push_back(s.size);
  // The first series is every snapshot's total size under a fixed label. With no snapshots it is
  // the only series, and it is empty.
  out.emplace_back("全部", std::move(all));
  if (snaps.empty()) return out;
  const Snapshot& last = snaps.back();
  // Child names come from the latest snapshot. Each series holds that name's size in every
  // snapshot, matched ignoring ASCII case, or 0 where the name is not among that snapshot's top.
  // Example: a last top of [a, b] with count 1 gives the total series plus a.
  for (size_t i = 0; i < last.top.size() && i < count; ++i) {
    const std::string& name = last.top[i].first;
    std::vector<uint64_t> values;
    for (const Snapshot& s : snaps) {
      uint64_t v = 0;
      for (const auto& [n, b] : s.top)
        if (ascii_iequal(n, name)) {
          v = b;
          break;
        }
      values.push_back(v);
    }
    out.emplace_back(name, std::move(values));
  }
  return out;
}

void top_list_json(JsonObjectWriter& w, const std::vector<std::pair<std::string, uint64_t>>& top) {
  w.key("top");
  w.out += '[';
  for (size_t i = 0; i < top.size(); ++i) {
    if (i) w.out += ',';
    w.out += '[';
    json_write_string(w.out, top[i].first);
    w.out += ',' + std::to_string(top[i].second) + ']';
  }
  w.out += ']';
}

std::string history_json(const TrendHistory& history) {
  std::string out = "{\"snaps\":";
  out.reserve(history.snaps.size() * 512);
  snaps_json(out, history.snaps);
  return out + "}";
}

// Writes {"snaps":[...],"series":[[name,[v,...]],...]}, with each series' values in snapshot
// order.
std::string trend_json(const std::vector<Snapshot>& snaps, const TrendSeries& series) {
  std::string out = "{\"snaps\":";
  snaps_json(out, snaps);
  out += ",\"series\":[";
  for (size_t i = 0; i < series.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json_write_string(out, series[i].first);
    out += ",[";
    for (size_t j = 0; j < series[i].second.size(); ++j) {
      if (j) out += ',';
      out += std::to_string(series[i].second[j]);
    }
    out += "]]";
  }
  return out + "]}";
}

std::expected<void, std::string> trend_record(const std::filesystem::path& data_dir, Snapshot snapshot) {
  // Two saves can record at once; load, add and save go as one.
  std::lock_guard guard(history_lock());
  const std::filesystem::path path = trend_history_path(data_dir);
  TrendHistory history = trend_history_load(path);
  trend_snapshot_add(history, std::move(snapshot));
  // Only the save result reaches the caller; a file that did not parse was already set aside by
  // the load.
  return trend_history_save(history, path);
}

std::expected<void, std::string> trend_record_snapshot(const std::filesystem::path& data_dir,
                                                       const Tree& tree, uint64_t at) {
  // An empty tree has no root node to read, so nothing is recorded and the call reports success.
  if (tree.nodes.empty()) return {};
  return trend_record(data_dir, trend_snapshot_of(tree, at));
}

}  // namespace kv
