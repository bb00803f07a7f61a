// The self-contained HTML space report about one folder of a scan: totals, the largest child
// folders, file-type shares, reclaimable space by the clean-up rules, then the exported table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/table.h"
#include "core/model/tree.h"
#include "core/rules/match.h"
#include "core/rules/rules.h"

namespace kv {

struct ReportFolder {
  std::string name;
  uint64_t size = 0;
  uint64_t files = 0;
  uint8_t category = 0;  // the category holding most bytes below it
};

struct ReportType {
  uint64_t size = 0;
  uint8_t category = 0;
  uint64_t files = 0;
};

struct ReclaimRow {
  std::string title;
  uint64_t bytes = 0;
  uint64_t count = 0;
  Risk risk = Risk::Safe;  // safe or review only
};

struct ReportData {
  std::string root;
  std::vector<ReportFolder> folders;  // at most 20, largest first
  std::vector<ReportType> types;      // largest first
  std::vector<ReclaimRow> reclaim;    // the matcher's order
  std::string generator;
  uint64_t now = 0;
  uint64_t size = 0, files = 0, dirs = 0;
};

// The caller holds the tree lock and has checked the id. `generator` is "科維倫德 Korvelund {version}".
ReportData report_data(const Tree& tree, uint32_t id, uint64_t now, std::string generator);
std::string report_html(const ReportData& data, const Table* table);

std::vector<uint32_t> report_top_folders(const Tree& tree, uint32_t id);
// Bytes of the live files below `id` by category; higher categories win ties when choosing.
std::array<uint64_t, 10> category_sums(const Tree& tree, uint32_t id);
ReportFolder report_folder_row(const Tree& tree, uint32_t id);
// Risky rules, rules that offer no delete and empty groups give no row.
std::optional<ReclaimRow> report_reclaim_row(const std::vector<Rule>& rules, const RuleGroup& group);
std::vector<ReclaimRow> report_reclaim_rows(const std::vector<Rule>& rules,
                                            const std::vector<RuleGroup>& groups);
std::string html_escape(std::string_view text);
std::string thousands_sep(uint64_t n);
// "512 B" or "1.5 KB"
std::string size_text(uint64_t bytes);

}  // namespace kv
