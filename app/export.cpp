/*
 * Writes a table of tree nodes to a file as xlsx, CSV or an HTML report, and turns write failures
 * into user messages. export_table_write builds report data under the tree lock only for HTML,
 * creates the parent folders, then calls export_write_file to encode and write the bytes. Errors
 * go through message_row, which groups errno values into four message rows, and export_error_text,
 * which adds the drive and free space on a full disk. rows_table and folder_list_table shape node
 * lists into six fixed columns.
 */
#include "app/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/export/csv.h"
#include "core/export/workbook.h"
#include "core/model/order.h"
#include "core/ops/hooks.h"
#include "core/scan/volumes.h"
#include "platform/errors.h"
#include "platform/freespace.h"

namespace kv::app {

namespace {

std::string_view format_log_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Xlsx:
      return "Xlsx";
    case ExportFormat::Csv:
      return "Csv";
    case ExportFormat::Html:
      return "Html";
  }
  return "";
}

// The message row of an errno (the Windows code the texts are keyed by).
int message_row(int err) {
  // Unlisted errors give 0, the row of the generic message that shows the raw code.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case ETXTBSY:
    case EBUSY:
      return 32;
    case ENOSPC:
    case EDQUOT:
      return 112;
    default:
      return 0;
  }
}

std::string parent_text(const std::string& path) {
  // A bare file name gives an empty parent, which callers check for.
  return std::filesystem::path(path).parent_path().string();
}

uint64_t now_unix() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

}  // namespace

// Names match exactly, so "XLSX" is rejected.
std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "xlsx") return ExportFormat::Xlsx;
  if (name == "csv") return ExportFormat::Csv;
  if (name == "html") return ExportFormat::Html;
  return std::nullopt;
}

std::string export_result_json(const ExportResult& r) {
  JsonObjectWriter w;
  json_entry_str(w, "path", r.path);
  json_entry_u64(w, "rows", r.rows);
  return std::move(w).finish();
}

Table rows_table(const Tree& t, const std::vector<uint32_t>& ids, std::string title) {
  Table table;
  table.title = std::move(title);
  table.columns = {{"名稱", ColumnKind::Text},    {"類型", ColumnKind::Text},     {"大小", ColumnKind::Bytes},
                   {"檔案數", ColumnKind::Count}, {"修改日期", ColumnKind::Date}, {"路徑", ColumnKind::Text}};
  table.rows.reserve(ids.size());
  for (uint32_t id : ids) {
    const Node& n = t.nodes[id];
    uint8_t cat = n.category();
    std::string type =
        n.is_dir() ? "資料夾" : std::string(category_labels(cat >= 1 && cat <= 9 ? cat : 0).label);
    table.rows.push_back({Cell(node_name(t, id)), Cell(std::move(type)), Cell(n.size),
                          Cell(n.is_dir() ? uint64_t{n.files} : uint64_t{1}), Cell(uint64_t{n.mtime}),
                          Cell(node_path(t, id))});
  }
  return table;
}

Table folder_list_table(const Tree& t, uint32_t id) {
  const Node& n = t.nodes[id];
  std::vector<uint32_t> ids;
  // Children sit contiguously from first_child; removed ones are skipped before sorting by size.
  if (n.first_child != NO_NODE)
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
      if (!t.nodes[c].removed()) ids.push_back(c);
  sort_ids_by_size(t, ids);
  // The folder's own name: a root stored as a whole path gives its last part; "/" stays "/".
  std::string name = node_name(t, id);
  // Example: "/home/a/" trims to "/home/a" and gives "a"; "/" trims to empty, so the untrimmed "/"
  // is kept as the title.
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view last =
      trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
  return rows_table(t, ids, last.empty() ? name : std::string(last));
}

std::string export_error_text(const std::string& path, int err, std::optional<uint64_t> free) {
  switch (message_row(err)) {
    case 3:
      return fmt::format("找不到要存檔的資料夾「{}」。請重新選擇存檔位置。", parent_text(path));
    case 5:
      return fmt::format("沒有權限寫入「{}」。請改存到「文件」或桌面。", path);
    case 32:
      return fmt::format("「{}」正被其他程式打開（例如 Excel）。關閉它，或換一個檔名再匯出。", path);
    case 112: {
      // The drive of the message is the mount point holding the nearest existing folder.
      std::string drive;
      // With no parent, the search starts from the current folder; the drive stays empty when
      // nothing is found.
      if (auto dir = nearest_existing_folder(parent_text(path).empty() ? "." : parent_text(path)))
        if (auto d = drive_of_path(*dir)) drive = d->root;
      // Free space is shown only when the caller measured it.
      std::string note = free ? "（只剩 " + size_text(*free) + "）" : std::string();
      return fmt::format("{} 的空間不夠，沒有存好「{}」{}。請改存到別顆磁碟，或先清出一些空間再匯出。", drive,
                         path, note);
    }
    default:
      return fmt::format("無法寫入「{}」：{}（錯誤碼 {}）", path, os_error_text(err), err);
  }
}

std::expected<void, std::string> export_write_file(ExportFormat format, const Table& table,
                                                   const ReportData* report, const std::string& path) {
  auto free_near = [&] {
    std::string parent = parent_text(path);
    return parent.empty() ? std::optional<uint64_t>() : free_bytes_near(parent);
  };
  // A simulated full disk builds and touches nothing.
  if (test_hook_env("KORVELUND_TEST_DISK_FULL"))
    return std::unexpected(export_error_text(path, ENOSPC, free_near()));

  std::string bytes;
  switch (format) {
    case ExportFormat::Xlsx: {
      auto x = xlsx_export(table);
      if (!x) return std::unexpected(x.error());
      bytes = std::move(*x);
      break;
    }
    case ExportFormat::Csv:
      bytes = csv_write(table);
      break;
    case ExportFormat::Html:
      if (!report) return std::unexpected("沒有掃描結果可以做報告");
      bytes = report_html(*report, &table);
      break;
  }
  // A target without its owner's write bit stays as it is: the rename would replace it.
  struct stat st;
  // Only the owner's write bit is checked; if stat fails, for example because the file does not
  // exist yet, the write goes ahead.
  if (::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
    return std::unexpected(export_error_text(path, EACCES, std::nullopt));
  auto written =
      write_file_atomic_errno(path, [&](int fd) { return write_all_fd(fd, bytes.data(), bytes.size()); });
  // Failures come back as an errno, which picks the message row.
  if (!written) {
    int err = written.error();
    return std::unexpected(
        export_error_text(path, err, message_row(err) == 112 ? free_near() : std::nullopt));
  }
  return {};
}

std::expected<ExportResult, std::string> export_table_write(AppState& state, const Table& table,
                                                            ExportFormat format, const std::string& path,
                                                            std::optional<uint32_t> report_root) {
  std::optional<ReportData> report;
  if (format == ExportFormat::Html) {
    auto session = current_session(state);
    if (!session) return std::unexpected(session.error());
    TreeGuard guard = lock_tree(session->shared, "export_report");
    // Without a report root, node 0 is used.
    uint32_t root = report_root.value_or(0);
    if (!guard.tree().has(root)) return std::unexpected(fmt::format("節點 {} 不存在", root));
    report = report_data(guard.tree(), root, now_unix(), std::string("科維倫德 Korvelund ") + KV_VERSION);
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Missing parent folders are created first; a bare file name has none to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("無法建立資料夾：" + os_error_text(ec.value()));
  }
  // The report pointer is null for formats other than HTML, and export_write_file refuses HTML
  // without one.
  auto written = export_write_file(format, table, report ? &*report : nullptr, path);
  if (!written) {
    log("export", "failed: {}", written.error());
    return std::unexpected(written.error());
  }
  log("export", "{} {} rows -> {}", format_log_name(format), table.rows.size(), path);
  return ExportResult{path, table.rows.size()};
}

}  // namespace kv::app
