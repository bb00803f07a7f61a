// The one-sheet XLSX workbook of an exported table: typed cells with fixed styles, column widths, a
// frozen and filtered header row, stored in a ZIP archive. Output depends on the table and time zone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/export/table.h"

namespace kv {

// Cell styles: the order of the style sheet's cell formats.
enum XlsxStyle : uint8_t {
  XLSX_PLAIN = 0,    // text; empty date
  XLSX_HEADER = 1,   // bold, shaded, centred
  XLSX_DECIMAL = 2,  // "0.0": a readable size in KB and up
  XLSX_GROUPED = 3,  // integer with thousands separators
  XLSX_DATE = 4,     // "yyyy/mm/dd"
  XLSX_CENTRED = 5,  // size unit
};

struct SheetCell {
  std::variant<std::monostate, std::string, double> value;
  uint8_t style = XLSX_PLAIN;
};

struct Sheet {
  std::string name;                          // already cleaned by sheet_name
  std::vector<std::vector<SheetCell>> rows;  // the first is the header row
  std::vector<double> widths;                // one per output column
  bool header_row = true;                    // frozen, filtered and named as the filter range
};

// The workbook bytes, or kTooLargeForXlsx for a table beyond the sheet or archive limits (checked
// before anything is written).
std::expected<std::string, std::string> xlsx_export(const Table& table);
std::expected<std::string, std::string> xlsx_workbook(const Sheet& sheet);

// Drops []:*?/\' and keeps at most `limit` UTF-16 units, never half a surrogate pair. May be empty.
std::string sheet_name(std::string_view title, size_t limit);
// 2 × characters + 4 per header.
std::vector<double> xlsx_header_widths(const std::vector<std::string>& headers);
std::vector<SheetCell> xlsx_header_cells(const std::vector<std::string>& headers);
// Zero-based index in bijective base 26: 0 → A, 25 → Z, 26 → AA.
std::string xlsx_column_letters(size_t index);
// For element content and attribute values: " & < > escaped, characters XML 1.0 cannot carry dropped.
std::string xml_escape(std::string_view text);

// Days since 1899-12-30 of the moment's local date and time, to the minute.
double xlsx_serial_day(uint64_t unix_seconds);

inline constexpr size_t kXlsxMaxRows = 1048576;  // header row included
inline constexpr size_t kXlsxMaxColumns = 16384;

}  // namespace kv
