/*
 * Compares two scans of one root and collects four bounded row lists, the totals and the file
 * counts. tree_diff walks a stack of matched folder pairs, starting at the two roots. It only
 * descends into pairs whose size, file count or mtime differ. At each level it pairs children by
 * exact name, then by lower-cased name. Matched files become resized rows and unmatched items
 * become added or removed rows; a folder gets its own row only when no single sub-folder explains
 * its change. Each RowList holds PendingRow values, sorts and trims them by key, and builds paths
 * only for the rows that survive. The JSON functions turn the result into ordered objects.
 */
#include "core/model/diff.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/base/json.h"

namespace kv {

namespace {

// Negating in uint64_t keeps INT64_MIN representable as 2^63, where std::abs would overflow.
uint64_t magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

int sign(int64_t v) {
  return (v > 0) - (v < 0);
}

// The subtraction wraps modulo 2^64 and the cast reads it back as signed: old 100 and now 40 give
// 2^64-60, read as -60.
int64_t signed_delta(uint64_t old, uint64_t now) {
  return static_cast<int64_t>(now - old);
}

// A row before its path is known: paths are built only for the rows that survive the cut.
struct PendingRow {
  // Sort key: the rows with the largest keys survive a cut.
  uint64_t key;
  uint64_t old;
  uint64_t now;
  // The node's id, in the previous tree when in_prev is set and in the new tree otherwise.
  uint32_t node;
  bool in_prev;
  bool is_dir;
  uint8_t kind;
};

// Bounds memory by sorting and trimming to limit only once the list passes cap_, so the cost of
// each sort is spread over many adds.
class RowList {
 public:
  // cap_ is four times limit, saturated when that would overflow. For example, limit 100 gives a
  // cap of 400, so the 401st row triggers a cut that leaves 100.
  explicit RowList(uint64_t limit)
      : limit_(limit),
        cap_(limit > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                              : 4 * limit) {}

  void add(const PendingRow& r) {
    rows_.push_back(r);
    if (rows_.size() > cap_) cut();
  }

  // Stable, so equal keys keep the order in which they were found.
  void cut() {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const PendingRow& a, const PendingRow& b) { return a.key > b.key; });
    // With limit 0 the cap is also 0, so every add empties the list again.
    if (rows_.size() > limit_) rows_.resize(limit_);
  }

  // Runs one last cut, then resolves each surviving row's path and turns it into a ScanChangeRow;
  // the id is set only for rows taken from the new tree.
  std::vector<ScanChangeRow> finish(const Tree& prev, const Tree& next) {
    cut();
    std::vector<ScanChangeRow> out;
    out.reserve(rows_.size());
    for (const PendingRow& r : rows_) {
      ScanChangeRow row;
      // Removed rows exist only in the previous tree, so their path comes from there.
      row.path = node_path(r.in_prev ? prev : next, r.node);
      if (!r.in_prev) row.id = r.node;
      row.old = r.old;
      row.new_ = r.now;
      row.delta = signed_delta(r.old, r.now);
      row.isDir = r.is_dir;
      row.kind = r.kind;
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  uint64_t limit_;
  uint64_t cap_;
  std::vector<PendingRow> rows_;
};

// Holds one RowList per output list plus the file counters; the folders list receives both added
// folders and folders whose size changed.
struct Collector {
  const Tree& prev;
  const Tree& next;
  RowList folders, added, removed, resized;
  uint64_t added_files = 0, removed_files = 0, resized_files = 0;

  void add_removed(uint32_t o) {
    const Node& n = prev.nodes[o];
    removed.add({n.size, n.size, 0, o, true, n.is_dir(), ROW_REMOVED});
    // A removed folder counts its whole file total: a folder with files 12 adds 12, while a file
    // adds 1.
    removed_files += n.is_dir() ? n.files : 1;
  }

  void add_file(uint32_t c) {
    const Node& n = next.nodes[c];
    ++added_files;
    // Keyed by size, so the largest additions survive the cut.
    added.add({n.size, 0, n.size, c, false, false, ROW_ADDED});
  }

  // Every live file below an added folder, depth first, highest id first.
  void collect_files(uint32_t folder) {
    std::vector<uint32_t> stack{folder};
    while (!stack.empty()) {
      uint32_t id = stack.back();
      stack.pop_back();
      const Node& n = next.nodes[id];
      // A removed node is skipped together with its whole subtree, because its children are never
      // pushed.
      if (n.removed()) continue;
      if (n.is_dir()) {
        for (uint32_t c = 0; c < n.child_count; ++c) stack.push_back(n.first_child + c);
      } else {
        add_file(id);
      }
    }
  }
};

}  // namespace

// Returns an empty diff when either tree has no nodes. Otherwise it starts from the pair of roots.
TreeDiff tree_diff(const Tree& prev, const Tree& next, uint64_t limit) {
  TreeDiff d;
  if (prev.nodes.empty() || next.nodes.empty()) return d;
  d.oldTotal = prev.nodes[0].size;
  d.newTotal = next.nodes[0].size;
  d.delta = signed_delta(d.oldTotal, d.newTotal);

  Collector col{prev, next, RowList(limit), RowList(limit), RowList(limit), RowList(limit)};
  // Holds (previous id, new id) folder pairs still to compare.
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 0}};
  std::unordered_map<std::string_view, uint32_t> by_exact;
  std::unordered_map<std::string, uint32_t> by_lower;
  std::vector<std::string> old_names;
  std::vector<char> matched;
  std::vector<uint32_t> match;  // per new child: the previous child it is compared with, or NO_NODE

  while (!stack.empty()) {
    auto [o_id, n_id] = stack.back();
    stack.pop_back();
    const Node& O = prev.nodes[o_id];
    const Node& N = next.nodes[n_id];

    // A new child is matched by its exact name first; only a child without one falls back to the
    // lower-cased name, among the previous children no exact match took. Of two such previous
    // children whose names differ only in case, the later one stands for both.
    by_exact.clear();
    by_lower.clear();
    // old_names is indexed by position among O's children; it stays empty for removed children and
    // for children taken by an exact match.
    old_names.assign(O.child_count, std::string());
    matched.assign(O.child_count, 0);
    for (uint32_t i = 0; i < O.child_count; ++i) {
      uint32_t o = O.first_child + i;
      if (prev.nodes[o].removed()) continue;
      // When two previous children share an exact name, the later one overwrites the earlier one
      // in the map.
      by_exact[node_name_bytes(prev, o)] = o;
    }
    match.assign(N.child_count, NO_NODE);
    for (uint32_t i = 0; i < N.child_count; ++i) {
      const uint32_t c = N.first_child + i;
      if (next.nodes[c].removed()) continue;
      if (auto it = by_exact.find(node_name_bytes(next, c)); it != by_exact.end()) {
        match[i] = it->second;
        // Marks the previous children an exact match took, so they are left out of the lower-cased
        // map.
        matched[it->second - O.first_child] = 1;
      }
    }
    for (uint32_t i = 0; i < O.child_count; ++i) {
      uint32_t o = O.first_child + i;
      if (prev.nodes[o].removed() || matched[i]) continue;
      old_names[i] = node_name_lower(prev, o);
      // A later child with the same lower-cased name overwrites an earlier one here, which is how
      // the later one stands for both.
      by_lower[old_names[i]] = o;
    }
    for (uint32_t i = 0; i < N.child_count; ++i) {
      const uint32_t c = N.first_child + i;
      // Skipping when by_lower is empty avoids lower-casing every new child once nothing is left
      // to match.
      if (next.nodes[c].removed() || match[i] != NO_NODE || by_lower.empty()) continue;
      if (auto it = by_lower.find(node_name_lower(next, c)); it != by_lower.end()) match[i] = it->second;
    }
    // Lower-cased matches are marked only here. A previous child can be taken by more than one new
    // child this way.
    for (uint32_t i = 0; i < N.child_count; ++i)
      if (match[i] != NO_NODE) matched[match[i] - O.first_child] = 1;

    // Holds the signed change of the sub-folder that moved most at this level; it feeds the 90 %
    // test below. On a tie, the first value offered stays.
    int64_t largest = 0;
    auto offer = [&](int64_t x) {
      if (magnitude(x) > magnitude(largest)) largest = x;
    };

    for (uint32_t i = 0; i < N.child_count; ++i) {
      const uint32_t c = N.first_child + i;
      const Node& cn = next.nodes[c];
      if (cn.removed()) continue;
      bool found = false;
      if (match[i] != NO_NODE) {
        const uint32_t o = match[i];
        const Node& on = prev.nodes[o];
        // Two folders are descended into only when a summary field differs and the new one is not
        // a link. Equal size, file count and mtime mean the subtree is not compared.
        if (on.is_dir() && cn.is_dir()) {
          found = true;
          offer(signed_delta(on.size, cn.size));
          if (!(cn.flags & FLAG_REPARSE) &&
              (on.size != cn.size || on.files != cn.files || on.mtime != cn.mtime))
            stack.emplace_back(o, c);
        } else if (!on.is_dir() && !cn.is_dir()) {
          found = true;
          if (on.size != cn.size) {
            ++col.resized_files;
            // Keyed by the absolute change: 100 bytes becoming 40 give key 60 and delta -60.
            col.resized.add(
                {magnitude(signed_delta(on.size, cn.size)), on.size, cn.size, c, false, false, ROW_RESIZED});
          }
        } else {
          // A folder became a file or the other way round: the old one is gone, the new one added.
          col.add_removed(o);
        }
      }
      // found stays false after a type change, so the new item falls through to the added branch
      // below.
      if (found) continue;
      if (cn.is_dir()) {
        offer(static_cast<int64_t>(cn.size));
        // An added folder gets its own folder row; in addition, every live file under it goes into
        // the added list.
        col.folders.add({cn.size, 0, cn.size, c, false, true, ROW_ADDED});
        col.collect_files(c);
      } else {
        col.add_file(c);
      }
    }

    for (uint32_t i = 0; i < O.child_count; ++i) {
      uint32_t o = O.first_child + i;
      if (matched[i] || prev.nodes[o].removed()) continue;
      // Shadowed by a later previous child of the same lower-cased name that a new child matched.
      if (auto it = by_lower.find(old_names[i]);
          it != by_lower.end() && it->second != o && matched[it->second - O.first_child])
        continue;
      // Only removed folders are offered to the 90 % test, negated; removed files are not offered.
      col.add_removed(o);
      if (prev.nodes[o].is_dir()) offer(-static_cast<int64_t>(prev.nodes[o].size));
    }

    // List the folder only where no single sub-folder explains 90 % or more of its change.
    if (O.size != N.size && n_id != 0) {
      const int64_t j = signed_delta(O.size, N.size);
      // For j=+1000, a largest sub-folder of +950 gives 9500 ≥ 9000, so the folder is not listed;
      // +800 gives 8000 < 9000, so it is listed. An opposite sign, or no sub-folder change at all
      // (sign 0), always lists it. The root is excluded because its totals are reported
      // separately.
      if (sign(largest) != sign(j) || 10 * magnitude(largest) < 9 * magnitude(j))
        col.folders.add({magnitude(j), O.size, N.size, n_id, false, true, ROW_RESIZED});
    }
  }

  d.folders = col.folders.finish(prev, next);
  d.added = col.added.finish(prev, next);
  d.removed = col.removed.finish(prev, next);
  d.resized = col.resized.finish(prev, next);
  d.addedFiles = col.added_files;
  d.removedFiles = col.removed_files;
  d.resizedFiles = col.resized_files;
  return d;
}

namespace {

OrderedJson row_value(const ScanChangeRow& r) {
  OrderedJson o;
  o["path"] = r.path;
  o["id"] = json_opt(r.id);
  o["old"] = r.old;
  o["new"] = r.new_;
  o["delta"] = r.delta;
  o["isDir"] = r.isDir;
  o["kind"] = r.kind;
  return o;
}

OrderedJson rows_value(const std::vector<ScanChangeRow>& rows) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : rows) a.push_back(row_value(r));
  return a;
}

// None, and any value outside the listed cases, falls back to "none".
const char* state_text(ScanChangesState s) {
  switch (s) {
    case ScanChangesState::Computing:
      return "computing";
    case ScanChangesState::Ready:
      return "ready";
    case ScanChangesState::None:
      break;
  }
  return "none";
}

}  // namespace

std::string scan_change_row_json(const ScanChangeRow& row) {
  return json_dump(row_value(row));
}

// state, prevAt and prevBytes are always written; the totals and lists appear only when a diff is
// present.
std::string scan_changes_json(const ScanChanges& c) {
  OrderedJson o;
  o["state"] = state_text(c.state);
  o["prevAt"] = json_opt(c.prevAt);
  o["prevBytes"] = json_opt(c.prevBytes);
  if (c.diff) {
    const TreeDiff& d = *c.diff;
    o["oldTotal"] = d.oldTotal;
    o["newTotal"] = d.newTotal;
    o["delta"] = d.delta;
    o["folders"] = rows_value(d.folders);
    o["added"] = rows_value(d.added);
    o["removed"] = rows_value(d.removed);
    o["resized"] = rows_value(d.resized);
    o["addedFiles"] = d.addedFiles;
    o["removedFiles"] = d.removedFiles;
    o["resizedFiles"] = d.resizedFiles;
  }
  return json_dump(o);
}

}  // namespace kv
