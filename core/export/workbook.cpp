/*
 * Builds a one-sheet XLSX workbook as a ZIP archive whose members are all stored, either from a
 * prepared Sheet of styled cells or straight from an exported Table. Both paths check the size
 * limits first. They then write the six fixed parts through begin_package, and write the worksheet
 * in place as the archive's last member between ZipWriter::begin_member and end_member, framed by
 * sheet_begin and sheet_end. Cells go through RowWriter, which names each cell by column letters
 * plus row number and escapes text with append_escaped. For a Table, column widths are measured
 * over every row before any row is written, because the cols element precedes sheetData; the body
 * rows are then built in parallel chunks and appended in row order.
 */
#include "core/export/workbook.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "core/base/text.h"
#include "core/export/csv.h"
#include "core/export/zip.h"

namespace kv {

namespace {

#define KV_NS "http://schemas.openxmlformats.org"
#define KV_XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"

// Gives the content type of each part: rels and plain xml by extension, and overrides for the
// workbook, the worksheet, the styles and the app properties written by begin_package and the
// worksheet writers.
constexpr std::string_view kContentTypes = KV_XML_DECL
    "<Types xmlns=\"" KV_NS
    "/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

// Package-level relationships: the workbook and the app properties, both by path from the archive
// root.
constexpr std::string_view kRootRels =
    KV_XML_DECL "<Relationships xmlns=\"" KV_NS
                "/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"" KV_NS
                "/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                "<Relationship Id=\"rId2\" Type=\"" KV_NS
                "/officeDocument/2006/relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
                "</Relationships>";

constexpr std::string_view kAppProps = KV_XML_DECL "<Properties xmlns=\"" KV_NS
                                                   "/officeDocument/2006/extended-properties\">"
                                                   "<Application>Korvelund</Application></Properties>";

// Relationships of xl/workbook.xml; rId1 is the id that the sheets element written by
// begin_package refers to through r:id.
constexpr std::string_view kWorkbookRels =
    KV_XML_DECL "<Relationships xmlns=\"" KV_NS
                "/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"" KV_NS
                "/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId2\" Type=\"" KV_NS
                "/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
                "</Relationships>";

// The cellXfs entries are indexed by XlsxStyle, so their order must match the enum: 0 plain, 1
// bold font on the shaded fill and centred, 2 custom format 164, 3 built-in format 3, 4 custom
// format 165, 5 centred only. Adding a format means raising the count attribute and keeping the
// index within the single digit that RowWriter writes.
constexpr std::string_view kStyles = KV_XML_DECL
    "<styleSheet xmlns=\"" KV_NS
    "/spreadsheetml/2006/main\">\n"
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.0\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"yyyy/mm/dd\"/></numFmts>\n"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Microsoft JhengHei\"/><family val=\"2\"/>"
    "</font><font><b/><sz val=\"11\"/><name val=\"Microsoft JhengHei\"/><family val=\"2\"/></font>"
    "</fonts>\n"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
    "patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\"><fgColor "
    "rgb=\"FFE9E8E3\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>\n"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>\n"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs>\n"
    "<cellXfs count=\"6\">\n"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" "
    "applyFill=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>\n"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>\n"
    "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>\n"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>\n"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment horizontal=\"center\"/></xf>\n"
    "</cellXfs>\n"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>\n"
    "</styleSheet>";

// Opens the worksheet; sheet_begin appends the dimension, the optional frozen pane, the cols and
// sheetData after it.
constexpr std::string_view kSheetHead =
    KV_XML_DECL "<worksheet xmlns=\"" KV_NS "/spreadsheetml/2006/main\" xmlns:r=\"" KV_NS
                "/officeDocument/2006/relationships\">";

// Opens the workbook up to the sheets list, which begin_package adds with the escaped sheet name.
constexpr std::string_view kWorkbookHead =
    KV_XML_DECL "<workbook xmlns=\"" KV_NS "/spreadsheetml/2006/main\" xmlns:r=\"" KV_NS
                "/officeDocument/2006/relationships\"><bookViews><workbookView/></bookViews>";

#undef KV_NS
#undef KV_XML_DECL

// Shortest text that reads back as the same double, never with an exponent.
void append_number(std::string& out, double v) {
  // With fixed notation and no precision, to_chars gives the shortest digits that read back
  // exactly: 1536.0 becomes "1536" and 0.5 becomes "0.5".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Bytes that need a look: markup characters, control characters and the lead byte of U+FFFE/U+FFFF.
bool escape_candidate(unsigned char c) {
  // 0xEF is only a candidate, and append_escaped checks the two bytes after it before dropping
  // anything; tab, newline and carriage return are below 0x20 but are kept.
  return c < 0x20 || c == '"' || c == '&' || c == '<' || c == '>' || c == 0xEF;
}

// Copies unchanged runs with one append each and stops only at candidate bytes; each stop appends
// the pending run and then the replacement, which is empty for dropped bytes. Example: "a<b"
// appends "a", then "&lt;", and the final append adds "b".
void append_escaped(std::string& out, std::string_view t) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (!escape_candidate(c)) continue;
    std::string_view replacement;
    size_t skip = 1;
    switch (c) {
      case '"':
        replacement = "&quot;";
        break;
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '\t':
      case '\n':
      case '\r':
        // continue leaves these bytes in the pending run, so they are copied unchanged.
        continue;
      case 0xEF:
        // U+FFFE and U+FFFF are not XML characters either.
        if (i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(t[i + 2]) & 0xFE) == 0xBE) {
          // EF BF BE and EF BF BF both match because the mask ignores the last byte's low bit; a
          // skip of 3 with an empty replacement drops the whole sequence.
          skip = 3;
          break;
        }
        // Any other EF sequence is ordinary UTF-8 and stays in the run.
        continue;
      default:
        break;  // other control characters are dropped
    }
    out.append(t.data() + run, i - run);
    out += replacement;
    // Steps over the remaining bytes of a dropped three-byte sequence; run then starts after it.
    i += skip - 1;
    run = i + 1;
  }
  // Flushes the tail after the last replaced byte, or the whole text when nothing needed
  // replacing.
  out.append(t.data() + run, t.size() - run);
}

// The code points of a UTF-8 text, tolerant of stray bytes (each counts as one).
template <class F>
void for_each_code_point(std::string_view t, F&& f) {
  for (size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    // The length comes from the lead byte alone and continuation bytes are not checked; a sequence
    // cut off by the end of the text is taken one byte at a time.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > t.size()) len = 1;
    uint32_t cp = c;
    if (len > 1) {
      // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
      // four. Example: E5 8C AF gives 5, then 5 << 6 | 0x0C = 0x14C, then 0x14C << 6 | 0x2F =
      // 0x532F.
      cp = c & (0x3F >> (len - 1));
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    }
    // The callback gets both the decoded value and the raw bytes, so sheet_name can copy a
    // character without encoding it again.
    f(cp, t.substr(i, len));
    i += len;
  }
}

// Counts code points rather than bytes, so a header of two Chinese characters counts 2 in
// xlsx_header_widths.
size_t char_count(std::string_view t) {
  size_t n = 0;
  for_each_code_point(t, [&](uint32_t, std::string_view) { ++n; });
  return n;
}

// Estimates a width in column units: 1.1 per ASCII byte and 2.1 per multibyte character, counted
// at its lead byte, plus 2 of padding, capped at 80. Example: "ab" gives 2.2 + 2 = 4.2, and 40
// Chinese characters give 84 + 2, capped to 80.
double text_width(std::string_view t) {
  double w = 0;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      w += 1.1;
    else if (c >= 0xC0)
      w += 2.1;  // the lead byte of one character; continuation bytes add nothing
  }
  return std::min(w + 2.0, 80.0);
}

// Counts days from 1970-01-01 to a proleptic Gregorian date, working in 400-year eras with March
// as the first month so the leap day falls at the end of the year. Trace for 1970-01-01: y becomes
// 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds toward negative infinity, so years before 0 land in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Adding 25569 turns 1970-01-01 into serial 25569, counted from 1899-12-30 as the header states;
// the time of day is added as a fraction, so 12:00 adds 720/1440 = 0.5. Seconds are dropped.
double serial_of(const LocalTime& lt) {
  return static_cast<double>(
             days_from_civil(lt.year, static_cast<unsigned>(lt.month), static_cast<unsigned>(lt.day)) +
             25569) +
         static_cast<double>(lt.hour * 60 + lt.minute) / 1440.0;
}

// The worksheet text around the rows.
struct SheetFrame {
  // Letters of the last output column, used in the dimension, autoFilter and defined-name ranges.
  std::string_view last_column;  // letters
  // Includes the header row; it is the last row of each range.
  size_t row_count;              // at least 1
  // Turns on the frozen first row, the autoFilter and the filter's defined name.
  bool header_row;
};

// Writes the elements in the order the worksheet schema requires: dimension, sheetViews, cols,
// then sheetData. The widths must therefore be final before the first row is written. Example:
// last column D and 11 rows give ref A1:D11.
void sheet_begin(std::string& out, const SheetFrame& f, const std::vector<double>& widths) {
  out += kSheetHead;
  out += "<dimension ref=\"A1:";
  out += f.last_column;
  append_decimal(out, f.row_count);
  out += "\"/>";
  if (f.header_row)
    out +=
        "<sheetViews><sheetView workbookViewId=\"0\" tabSelected=\"1\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
        "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>";
  if (!widths.empty()) {
    out += "<cols>";
    for (size_t i = 0; i < widths.size(); ++i) {
      out += "<col min=\"";
      // Each width gets its own col element covering one 1-based column.
      append_decimal(out, i + 1);
      out += "\" max=\"";
      append_decimal(out, i + 1);
      out += "\" width=\"";
      char buf[400];
      // One decimal place, so 4.2 is written as "4.2" and 80 as "80.0".
      auto r = std::to_chars(buf, buf + sizeof buf, widths[i], std::chars_format::fixed, 1);
      out.append(buf, r.ptr);
      out += "\" customWidth=\"1\"/>";
    }
    out += "</cols>";
  }
  out += "<sheetData>";
}

// The autoFilter follows sheetData and covers the same range as the dimension and the defined name
// written in begin_package.
void sheet_end(std::string& out, const SheetFrame& f) {
  out += "</sheetData>";
  if (f.header_row) {
    out += "<autoFilter ref=\"A1:";
    out += f.last_column;
    append_decimal(out, f.row_count);
    out += "\"/>";
  }
  out += "</worksheet>";
}

// Writes the cells of one row; `row` is the row number's text.
class RowWriter {
 public:
  // Cells are placed left to right with no gaps, each call taking the next letter. A row therefore
  // needs one call per output column, and letters must have at least as many entries as the widest
  // row.
  RowWriter(std::string& out, const std::vector<std::string>& letters, std::string_view row)
      : out_(out), letters_(letters), row_(row) {}

  void text(std::string_view t, uint8_t style) {
    open(style);
    // Inline strings keep the text inside the sheet, so no shared-strings part is needed;
    // xml:space keeps leading and trailing spaces.
    out_ += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    append_escaped(out_, t);
    out_ += "</t></is></c>";
  }
  void number(double v, uint8_t style) {
    open(style);
    out_ += "><v>";
    append_number(out_, v);
    out_ += "</v></c>";
  }
  void empty(uint8_t style) {
    open(style);
    // An empty cell still carries its style and moves to the next column.
    out_ += "/>";
  }

 private:
  void open(uint8_t style) {
    out_ += "<c r=\"";
    out_ += letters_[col_++];
    out_ += row_;
    out_ += "\" s=\"";
    // Only one digit is written, which every style index from 0 to 5 fits.
    out_ += static_cast<char>('0' + style % 10);
    out_ += '"';
  }
  std::string& out_;
  const std::vector<std::string>& letters_;
  std::string_view row_;
  size_t col_ = 0;
};

// The sheet name of a table: "匯出" where the cleaned title is empty or blank.
std::string export_sheet_name(std::string_view title) {
  // 31 is the UTF-16 limit handed to sheet_name. The fallback name is used when the title held
  // only forbidden characters or only white space is left.
  std::string name = sheet_name(title, 31);
  return trim_white_space(name).empty() ? std::string("匯出") : name;
}

// Computed once, so each cell reference copies a stored string; entry i holds the letters of
// zero-based column i.
std::vector<std::string> letters_upto(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(xlsx_column_letters(i));
  return out;
}

// The six parts before the worksheet; the caller writes the worksheet as the last member.
void begin_package(ZipWriter& zip, std::string_view name, const SheetFrame& f) {
  // All six parts are complete strings here. The worksheet must come after them as the last
  // member, because begin_member writes it in place at the end of the archive.
  std::string workbook(kWorkbookHead);
  workbook += "<sheets><sheet name=\"";
  std::string escaped = xml_escape(name);
  workbook += escaped;
  workbook += "\" sheetId=\"1\" r:id=\"rId1\"/></sheets>";
  if (f.header_row) {
    // The filter range gets the name _xlnm._FilterDatabase, with the sheet name in single quotes
    // and any apostrophe inside doubled, so O'x becomes 'O''x'.
    workbook += "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">'";
    for (char c : escaped) {
      if (c == '\'') workbook += '\'';
      workbook += c;
    }
    workbook += "'!$A$1:$";
    workbook += f.last_column;
    workbook += "$";
    append_decimal(workbook, f.row_count);
    workbook += "</definedName></definedNames>";
  }
  workbook += "</workbook>";
  // The order of these calls sets the order of members in the archive; the caller's worksheet
  // follows styles.
  zip.add("[Content_Types].xml", kContentTypes);
  zip.add("_rels/.rels", kRootRels);
  zip.add("docProps/app.xml", kAppProps);
  zip.add("xl/workbook.xml", workbook);
  zip.add("xl/_rels/workbook.xml.rels", kWorkbookRels);
  zip.add("xl/styles.xml", kStyles);
}

// The worksheet's path, matching the override in kContentTypes and the target in kWorkbookRels.
constexpr std::string_view kSheetMember = "xl/worksheets/sheet1.xml";

}  // namespace

// Reserves the input length, which is about the result's length when little needs escaping.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Each step moves one letter left and subtracts 1, because the scheme has no zero digit. Example:
// 27 gives last letter B, then i becomes 0 and A is prepended, giving AB; 701 gives ZZ.
std::string xlsx_column_letters(size_t i) {
  std::string out(1, static_cast<char>('A' + i % 26));
  while (i >= 26) {
    i = i / 26 - 1;
    out.insert(out.begin(), static_cast<char>('A' + i % 26));
  }
  return out;
}

// Counts UTF-16 units, two for a code point at or above U+10000, and stops at the first character
// that would pass the limit, so a pair is never split. Forbidden characters are dropped without
// being counted, and the check looks only at one-byte sequences.
std::string sheet_name(std::string_view title, size_t limit) {
  std::string out;
  size_t units = 0;
  bool stop = false;
  for_each_code_point(title, [&](uint32_t cp, std::string_view bytes) {
    // Once stop is set, every later character is ignored, since the callback cannot end the loop.
    if (stop) return;
    if (bytes.size() == 1 && std::string_view("[]:*?/\\'").find(bytes[0]) != std::string_view::npos) return;
    size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > limit) {
      stop = true;
      return;
    }
    units += u;
    out += bytes;
  });
  return out;
}

std::vector<double> xlsx_header_widths(const std::vector<std::string>& headers) {
  std::vector<double> out;
  out.reserve(headers.size());
  // Example: a three-character header gives 2 × 3 + 4 = 10.
  for (const auto& h : headers) out.push_back(2.0 * static_cast<double>(char_count(h)) + 4.0);
  return out;
}

std::vector<SheetCell> xlsx_header_cells(const std::vector<std::string>& headers) {
  std::vector<SheetCell> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back({h, XLSX_HEADER});
  return out;
}

double xlsx_serial_day(uint64_t unix_seconds) {
  return serial_of(local_time(unix_seconds));
}

// The widest row sets the number of column letters and the dimension; an empty sheet still reports
// A1:A1, since row_count is at least 1. Widths and styles are taken from the sheet as given.
std::expected<std::string, std::string> xlsx_workbook(const Sheet& sheet) {
  size_t widest = 0;
  for (const auto& r : sheet.rows) widest = std::max(widest, r.size());
  if (std::max<size_t>(sheet.rows.size(), 1) > kXlsxMaxRows || widest > kXlsxMaxColumns)
    return std::unexpected(std::string(kTooLargeForXlsx));
  std::string last = widest ? xlsx_column_letters(widest - 1) : "A";
  SheetFrame f{last, std::max<size_t>(sheet.rows.size(), 1), sheet.header_row};
  auto letters = letters_upto(widest);
  ZipWriter zip;
  begin_package(zip, sheet.name, f);
  // xml is the archive buffer itself; no other member may be added before end_member, or its bytes
  // would be counted as worksheet data.
  std::string& xml = zip.begin_member(kSheetMember);
  sheet_begin(xml, f, sheet.widths);
  for (size_t r = 0; r < sheet.rows.size(); ++r) {
    std::string num;
    append_decimal(num, r + 1);
    // Rows are numbered from 1 here, and when header_row is set the first of them is the header.
    xml += "<row r=\"" + num + "\">";
    RowWriter w(xml, letters, num);
    for (const auto& c : sheet.rows[r]) {
      // A monostate value becomes an empty styled cell.
      if (const auto* s = std::get_if<std::string>(&c.value))
        w.text(*s, c.style);
      else if (const auto* d = std::get_if<double>(&c.value))
        w.number(*d, c.style);
      else
        w.empty(c.style);
    }
    xml += "</row>";
  }
  sheet_end(xml, f);
  zip.end_member();
  return std::move(zip).finish();
}

namespace {

// A number in a text column is measured by its decimal digits, the same text that append_body_rows
// writes; 20 bytes hold the 20 digits of the largest uint64_t.
double text_cell_width(const Cell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return text_width(*s);
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, std::get<uint64_t>(cell));
  return text_width(std::string_view(buf, r.ptr));
}

// The starting widths raised by the text cells of rows [from, to).
void widen_by_rows(std::vector<double>& widths, const Table& t, const std::vector<size_t>& first_out,
                   size_t from, size_t to) {
  // Only text columns are measured, and other kinds keep their header width. A row shorter than
  // the column list is read to its own length, and cells beyond the columns are ignored.
  for (size_t r = from; r < to; ++r) {
    const Row& row = t.rows[r];
    size_t n = std::min(row.size(), t.columns.size());
    for (size_t i = 0; i < n; ++i) {
      if (t.columns[i].kind != ColumnKind::Text) continue;
      // first_out maps the table column to its output column, which differs from i once a bytes
      // column before it has taken three.
      double& w = widths[first_out[i]];
      w = std::max(w, text_cell_width(row[i]));
    }
  }
}

// The sheet rows of table rows [from, to); sheet row numbers start at 2 below the header.
void append_body_rows(std::string& xml, const Table& t, size_t from, size_t to,
                      const std::vector<std::string>& letters, LocalTimeCache& dates) {
  // The row number text is used by the row element and by every cell reference, so it is built
  // once per row in a stack buffer.
  char num_buf[20];
  for (size_t r = from; r < to; ++r) {
    // Table row 0 becomes sheet row 2, below the header.
    auto nr = std::to_chars(num_buf, num_buf + sizeof num_buf, r + 2);
    std::string_view num(num_buf, static_cast<size_t>(nr.ptr - num_buf));
    xml += "<row r=\"";
    xml += num;
    xml += "\">";
    const Row& row = t.rows[r];
    // A short row writes only its own cells, so it ends up with fewer cells than the header.
    size_t n = std::min(row.size(), t.columns.size());
    RowWriter w(xml, letters, num);
    for (size_t i = 0; i < n; ++i) {
      const Cell& cell = row[i];
      switch (t.columns[i].kind) {
        case ColumnKind::Text:
          if (const auto* s = std::get_if<std::string>(&cell)) {
            w.text(*s, XLSX_PLAIN);
          } else {
            char buf[20];
            auto rr = std::to_chars(buf, buf + sizeof buf, std::get<uint64_t>(cell));
            w.text(std::string_view(buf, rr.ptr), XLSX_PLAIN);
          }
          break;
        case ColumnKind::Bytes: {
          // When cell_number gives no value, 0 is written.
          uint64_t v = cell_number(cell).value_or(0);
          HumanSize h = human_size(v);
          // Each bytes column writes three cells: the readable value, its unit and the exact byte
          // count. A value in plain bytes gets the grouped style; larger units get one decimal
          // place.
          w.number(h.value, h.unit == "B" ? XLSX_GROUPED : XLSX_DECIMAL);
          w.text(h.unit, XLSX_CENTRED);
          w.number(static_cast<double>(v), XLSX_GROUPED);
          break;
        }
        case ColumnKind::Count:
          w.number(static_cast<double>(cell_number(cell).value_or(0)), XLSX_GROUPED);
          break;
        case ColumnKind::Date: {
          uint64_t v = cell_number(cell).value_or(0);
          // Zero means no date, and it gives an empty plain cell rather than the serial for
          // 1970-01-01.
          if (v)
            w.number(serial_of(dates.at(v)), XLSX_DATE);
          else
            w.empty(XLSX_PLAIN);
          break;
        }
      }
    }
    xml += "</row>";
  }
}

}  // namespace

std::expected<std::string, std::string> xlsx_export(const Table& table) {
  // headers has one entry per output column, so its size is the column count checked against the
  // limit; the row check includes the header row.
  const auto headers = export_headers(table.columns);
  if (table.rows.size() + 1 > kXlsxMaxRows || headers.size() > kXlsxMaxColumns)
    return std::unexpected(std::string(kTooLargeForXlsx));

  // Output column of each table column (a bytes column takes three).
  std::vector<size_t> first_out;
  first_out.reserve(table.columns.size());
  // Example: columns Text, Bytes, Date give first_out 0, 1, 4 and five output columns.
  for (size_t i = 0, o = 0; i < table.columns.size(); ++i) {
    first_out.push_back(o);
    o += table.columns[i].kind == ColumnKind::Bytes ? 3 : 1;
  }

  // Widths come before the rows in the sheet, so the text cells are measured first.
  constexpr size_t kChunk = 8192;
  // Each range starts from the header widths and takes the maximum with its own cells. Because max
  // gives the same result when the header widths are included more than once, handing them to
  // several ranges does not change the outcome.
  auto widths = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, table.rows.size(), kChunk), xlsx_header_widths(headers),
      [&](const tbb::blocked_range<size_t>& range, std::vector<double> w) {
        widen_by_rows(w, table, first_out, range.begin(), range.end());
        return w;
      },
      [](std::vector<double> a, const std::vector<double>& b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] = std::max(a[i], b[i]);
        return a;
      });
  // Headers containing 位元組 are widened to at least 20.
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i].find("位元組") != std::string::npos) widths[i] = std::max(widths[i], 20.0);

  std::string last = headers.empty() ? "A" : xlsx_column_letters(headers.size() - 1);
  // An export always has a header row, so it is frozen and filtered; row_count includes it.
  SheetFrame f{last, table.rows.size() + 1, true};
  auto letters = letters_upto(headers.size());
  ZipWriter zip;
  begin_package(zip, export_sheet_name(table.title), f);
  std::string& xml = zip.begin_member(kSheetMember);
  sheet_begin(xml, f, widths);
  xml += "<row r=\"1\">";
  {
    RowWriter w(xml, letters, "1");
    for (const auto& h : headers) w.text(h, XLSX_HEADER);
  }
  xml += "</row>";

  // Rows are written in parallel, a wave of chunks at a time, and appended in order; a wave bounds
  // the memory held besides the archive.
  const size_t rows = table.rows.size();
  // Example: 100000 rows make 13 chunks of up to 8192 rows; with 8 threads a wave is 32 chunks, so
  // one wave writes them all.
  const size_t chunks = (rows + kChunk - 1) / kChunk;
  const size_t wave = std::max<size_t>(1, 4 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  // parts is sized once and reused by every wave; the last wave may use fewer entries.
  std::vector<std::string> parts(std::min(wave, chunks));
  for (size_t first = 0; first < chunks; first += wave) {
    size_t count = std::min(wave, chunks - first);
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
      LocalTimeCache dates;
      size_t from = (first + k) * kChunk;
      // Clearing keeps the capacity left from the previous wave.
      parts[k].clear();
      append_body_rows(parts[k], table, from, std::min(rows, from + kChunk), letters, dates);
    });
    if (first == 0) {
      // Room for the rest in proportion to the first chunk, so the archive grows once.
      xml.reserve(xml.size() + parts[0].size() / 20 * 21 * chunks + 4096);
    }
    // Copied into place in parallel too: the fresh pages of the archive are faulted in by many threads.
    std::vector<size_t> at(count + 1, xml.size());
    // at holds the start of each chunk in xml, beginning at its current end; at[count] is the new
    // length.
    for (size_t k = 0; k < count; ++k) at[k + 1] = at[k] + parts[k].size();
    // resize_and_overwrite leaves the new bytes uninitialised, and each byte of the added range is
    // written by exactly one memcpy; returning n keeps the full length.
    xml.resize_and_overwrite(at[count], [&](char* p, size_t n) {
      tbb::parallel_for(size_t{0}, count,
                        [&](size_t k) { std::memcpy(p + at[k], parts[k].data(), parts[k].size()); });
      return n;
    });
  }
  // Runs after the last wave, so the autoFilter follows every row.
  sheet_end(xml, f);
  zip.end_member();
  return std::move(zip).finish();
}

}  // namespace kv
