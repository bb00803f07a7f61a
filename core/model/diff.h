// Comparison of a new scan with the previous scan of the same root: totals, file counts and four
// bounded lists (changed folders, added, removed and resized), plus their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/tree.h"

namespace kv {

enum RowKind : uint8_t { ROW_ADDED = 1, ROW_REMOVED = 2, ROW_RESIZED = 3 };

struct ScanChangeRow {
  std::string path;            // in the new tree, or in the previous one for removed rows
  std::optional<uint32_t> id;  // new tree's id; absent for removed rows
  uint64_t old = 0;
  uint64_t new_ = 0;  // "new" in JSON
  int64_t delta = 0;
  bool isDir = false;
  uint8_t kind = 0;
};

struct TreeDiff {
  std::vector<ScanChangeRow> folders;
  std::vector<ScanChangeRow> added;
  std::vector<ScanChangeRow> removed;
  std::vector<ScanChangeRow> resized;
  uint64_t oldTotal = 0;
  uint64_t newTotal = 0;
  int64_t delta = 0;
  uint64_t addedFiles = 0;
  uint64_t removedFiles = 0;
  uint64_t resizedFiles = 0;
};

enum class ScanChangesState : uint8_t { None, Computing, Ready };

struct ScanChanges {
  ScanChangesState state = ScanChangesState::None;
  std::optional<uint64_t> prevAt;
  std::optional<uint64_t> prevBytes;
  std::optional<TreeDiff> diff;
};

// Both trees hold at least their root; neither is changed. Each list keeps its `limit` largest rows.
TreeDiff tree_diff(const Tree& prev, const Tree& next, uint64_t limit);

std::string scan_change_row_json(const ScanChangeRow& row);
std::string scan_changes_json(const ScanChanges& changes);

}  // namespace kv
