// Writing an export file (CSV, XLSX or the HTML report) with the user-facing error texts, and the
// tables the back end builds from tree nodes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/export/report.h"
#include "core/export/table.h"
#include "core/model/tree.h"

namespace kv::app {

struct AppState;

enum class ExportFormat : uint8_t { Xlsx = 0, Csv = 1, Html = 2 };
std::optional<ExportFormat> parse_export_format(std::string_view name);

struct ExportResult {
  std::string path;
  uint64_t rows = 0;
};
std::string export_result_json(const ExportResult& r);

// Six columns: 名稱, 類型, 大小, 檔案數, 修改日期, 路徑; one row per id, repeats kept.
Table rows_table(const Tree& tree, const std::vector<uint32_t>& ids, std::string title);
// The live children of a folder, largest first, titled with the folder's own name.
Table folder_list_table(const Tree& tree, uint32_t id);

// The message for a failed write by its errno; `free` is the free space near the path, when known.
std::string export_error_text(const std::string& path, int err, std::optional<uint64_t> free);
// Builds the bytes and writes them through a temporary sibling renamed over the target.
std::expected<void, std::string> export_write_file(ExportFormat format, const Table& table,
                                                   const ReportData* report, const std::string& path);
std::expected<ExportResult, std::string> export_table_write(AppState& state, const Table& table,
                                                            ExportFormat format, const std::string& path,
                                                            std::optional<uint32_t> report_root);

}  // namespace kv::app
