// What the duplicate search leaves for the page: the user's groups apart from the copies programs
// need, pages of table rows, the status object and the job's diagnostic line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dupes/dupes.h"
#include "core/model/rows.h"
#include "core/model/tree.h"

namespace kv {

struct DupesSplit {
  std::vector<DupeGroup> user;
  std::vector<DupeGroup> program;
};

// A copy whose class byte is not 0 is locked; groups with two or more unlocked copies stay the user's.
DupesSplit dupes_split_program(const std::vector<DupeGroup>& groups, const std::vector<uint8_t>& class_map);

// "開發工具的快取或套件", "已安裝的程式或系統", "專案的版本紀錄", or empty.
std::string_view locked_kind_text(const std::vector<uint8_t>& class_map, uint32_t id);

// True when the node or a folder above it is marked removed.
bool node_gone(const Tree& tree, uint32_t id);

struct DupesPageGroup {
  uint64_t size = 0;
  uint64_t wasted = 0;
  std::vector<ListRow> rows;
  std::vector<uint32_t> locked;
  std::vector<std::string> locked_why;
};

// Groups [offset, offset + limit) with the copies still in the tree; groups left with fewer than two
// rows are dropped but counted. Caller holds the tree lock; resolve the rows after releasing it.
std::vector<DupesPageGroup> dupes_group_page(const std::vector<DupeGroup>& groups, uint64_t offset,
                                             uint64_t limit, const Tree& tree,
                                             const std::vector<uint8_t>& class_map);
// A JSON array of strings.
void json_string_list(std::string& out, const std::vector<std::string>& items);
std::string dupes_groups_json(const std::vector<DupesPageGroup>& page);

struct DupesTotals {
  double elapsed_ms = 0;
  uint64_t groups = 0;
  uint64_t wasted = 0;
  uint64_t program_groups = 0;
  uint64_t program_wasted = 0;
};
DupesTotals dupes_totals(const DupesSplit& split, double elapsed_ms);

std::string dupes_status_json(bool running, const DupesProgress& progress,
                              const std::optional<DupesTotals>& totals);

// "{} groups + {} program-copy groups, read {:.2} GB, {} cache hits, {:.0} ms"
std::string dupes_line_text(const DupesTotals& totals, uint64_t read_bytes, uint64_t cache_hits);

}  // namespace kv
