/*
 * Tests the spreadsheet export: xlsx_export builds a Sheet from a Table and xlsx_workbook packs it
 * into a stored zip with seven fixed parts. The helpers read the archive back by walking the local
 * headers and pick out the sheet and workbook XML. Column kinds decide cell styles, and date cells
 * become serial days in the local zone, so Zone fixtures fix the zone. The last test checks the
 * file with unzip and an openpyxl script.
 */
#include "core/export/workbook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>

#include "core/export/zip.h"
#include "fixtures/temp_tree.h"
#include "fixtures/time_zone.h"

namespace kv {
namespace {

using Zone = test::TimeZone;

// Members of a stored archive, in order, by walking the local headers.
std::vector<std::pair<std::string, std::string>> members(const std::string& z) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  // Copies w bytes into a zeroed word, giving the little-endian field value on a little-endian
  // host.
  auto le = [&](size_t p, size_t w) {
    uint32_t v = 0;
    std::memcpy(&v, z.data() + p, w);
    return v;
  };
  // A local header is 30 bytes and starts with the signature 0x04034B50. The data size sits at
  // offset 18 and the name length at 26, and the name and data follow the header.
  while (at + 30 <= z.size() && le(at, 4) == 0x04034B50) {
    uint32_t size = le(at + 18, 4), name = le(at + 26, 2);
    out.emplace_back(z.substr(at + 30, name), z.substr(at + 30 + name, size));
    at += 30 + name + size;
  }
  return out;
}

// Returns an empty string when the part is missing, so later find calls simply fail.
std::string sheet_xml(const std::string& z) {
  for (auto& [n, d] : members(z))
    if (n == "xl/worksheets/sheet1.xml") return d;
  return {};
}

std::string workbook_xml(const std::string& z) {
  for (auto& [n, d] : members(z))
    if (n == "xl/workbook.xml") return d;
  return {};
}

TEST(XlsxWorkbook, FixedPartsInOrder) {
  auto z = xlsx_export(Table{"t", {{"名稱", ColumnKind::Text}}, {}});
  ASSERT_TRUE(z);
  auto m = members(*z);
  ASSERT_EQ(m.size(), 7u);
  // A size of 0 skips the length check for the two parts that vary with the table; the other five
  // must match byte for byte.
  const std::pair<const char*, size_t> fixed[] = {
      {"[Content_Types].xml", 804},        {"_rels/.rels", 442},
      {"docProps/app.xml", 199},           {"xl/workbook.xml", 0},
      {"xl/_rels/workbook.xml.rels", 424}, {"xl/styles.xml", 1561},
      {"xl/worksheets/sheet1.xml", 0}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(m[i].first, fixed[i].first);
    if (fixed[i].second) {
      EXPECT_EQ(m[i].second.size(), fixed[i].second) << m[i].first;
    }
    EXPECT_TRUE(m[i].second.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"));
    EXPECT_FALSE(m[i].second.ends_with("\n"));
  }
  const std::string& sheet = m[6].second;
  // Everything before the dimension element is fixed, so it always starts at offset 211.
  EXPECT_EQ(sheet.find("<dimension"), 211u);
  EXPECT_NE(m[5].second.find("<name val=\"Microsoft JhengHei\"/>"), std::string::npos);
  EXPECT_EQ(std::count(m[5].second.begin(), m[5].second.end(), '\n'), 16);
  EXPECT_EQ(
      sheet.substr(211),
      "<dimension ref=\"A1:A1\"/><sheetViews><sheetView workbookViewId=\"0\" tabSelected=\"1\"><pane "
      "ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>"
      "<cols><col min=\"1\" max=\"1\" width=\"8.0\" customWidth=\"1\"/></cols><sheetData><row r=\"1\">"
      "<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">名稱</t></is></c></row>"
      "</sheetData><autoFilter ref=\"A1:A1\"/></worksheet>");
  EXPECT_NE(m[3].second.find("<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
                             "hidden=\"1\">'t'!$A$1:$A$1</definedName></definedNames></workbook>"),
            std::string::npos);
}

TEST(XlsxWorkbook, CellsByKind) {
  Zone z("UTC");
  Table t{"t",
          {{"n", ColumnKind::Text},
           {"大小", ColumnKind::Bytes},
           {"c", ColumnKind::Count},
           {"d", ColumnKind::Date}},
          {
              {Cell(uint64_t{1234567}), Cell(uint64_t{1536}), Cell("+7"), Cell(uint64_t{86400})},
              {Cell("a\x0b\x01\t\nb\xEF\xBF\xBE"), Cell(uint64_t{512}), Cell("x"), Cell(uint64_t{0})},
              {Cell("&<\"'>"), Cell("abc"), Cell(uint64_t{3}), Cell("x"), Cell("extra")},
              {Cell("short")},
          }};
  auto zbytes = xlsx_export(t);
  ASSERT_TRUE(zbytes);
  std::string s = sheet_xml(*zbytes);
  auto has = [&](const std::string& piece) { return s.find(piece) != std::string::npos; };
  // A number in a text column is written as an inline string with text style 0, not as a numeric
  // value.
  EXPECT_TRUE(has("<c r=\"A2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">1234567</t></is></c>"));
  // Bytes fill three cells. B holds 1536 / 1024 = 1.5 in one-decimal style 2, C holds the unit as
  // text in style 5, and D holds the raw count in style 3.
  EXPECT_TRUE(
      has("<c r=\"B2\" s=\"2\"><v>1.5</v></c><c r=\"C2\" s=\"5\" t=\"inlineStr\"><is><t "
          "xml:space=\"preserve\">KB</t></is></c><c r=\"D2\" s=\"3\"><v>1536</v></c>"));
  // The count "+7" is parsed to 7. The date 86400 becomes serial day 25570 in date style 4,
  // because serial 25569 is the epoch day.
  EXPECT_TRUE(has("<c r=\"E2\" s=\"3\"><v>7</v></c><c r=\"F2\" s=\"4\"><v>25570</v></c></row>"));
  // Control characters other than tab and line feed, and U+FFFE, are removed from text.
  EXPECT_TRUE(has("<t xml:space=\"preserve\">a\t\nb</t>"));
  EXPECT_TRUE(has("<c r=\"B3\" s=\"3\"><v>512</v></c>"));
  // The count "x" becomes 0 and a date of 0 leaves an empty cell in style 0.
  EXPECT_TRUE(has("<c r=\"E3\" s=\"3\"><v>0</v></c><c r=\"F3\" s=\"0\"/></row>"));
  EXPECT_TRUE(has("&amp;&lt;&quot;'&gt;"));
  // The unparsable "abc" counts as 0 bytes with unit B.
  EXPECT_TRUE(
      has("<c r=\"B4\" s=\"3\"><v>0</v></c><c r=\"C4\" s=\"5\" t=\"inlineStr\"><is><t "
          "xml:space=\"preserve\">B</t></is></c><c r=\"D4\" s=\"3\"><v>0</v></c>"));
  EXPECT_TRUE(has("<c r=\"F4\" s=\"0\"/></row>"));  // the extra cell is dropped
  EXPECT_TRUE(
      has("<row r=\"5\"><c r=\"A5\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">short</t>"
          "</is></c></row>"));
  // Four columns expand to six because of the Bytes column, and four rows plus the header make
  // five, so the range is A1:F5.
  EXPECT_TRUE(has("<dimension ref=\"A1:F5\"/>"));
  EXPECT_TRUE(has("<autoFilter ref=\"A1:F5\"/>"));
  // Widths: the widest text counts the characters it had before escaping (6 × 1.1 + 2.1 + 2); the
  // header "大小（位元組）" is raised to 20; units never widen.
  EXPECT_TRUE(has("<col min=\"1\" max=\"1\" width=\"10.7\" customWidth=\"1\"/>"));
  EXPECT_TRUE(has("<col min=\"2\" max=\"2\" width=\"8.0\" customWidth=\"1\"/>"));
  EXPECT_TRUE(has("<col min=\"4\" max=\"4\" width=\"20.0\" customWidth=\"1\"/>"));
}

TEST(XlsxWorkbook, SerialDaysFollowTheZone) {
  struct Case {
    const char* tz;
    double serial;
    const char* text;
  };
  // Etc/GMT-8 is eight hours ahead of UTC, adding 8/24 = 0.3333 of a day. Etc/GMT+5 is five hours
  // behind, giving 25570 − 5/24 = 25569.7917. The sheet writes the full double digits.
  const Case cases[] = {{"UTC", 25570, "25570"},
                        {"Etc/GMT-8", 25570.333333333332, "25570.333333333332"},
                        {"Etc/GMT+5", 25569.791666666668, "25569.791666666668"}};
  for (const auto& c : cases) {
    Zone z(c.tz);
    EXPECT_DOUBLE_EQ(xlsx_serial_day(86400), c.serial) << c.tz;
    auto zbytes = xlsx_export(Table{"t", {{"d", ColumnKind::Date}}, {{Cell(uint64_t{86400})}}});
    ASSERT_TRUE(zbytes);
    EXPECT_NE(sheet_xml(*zbytes).find(std::string("<v>") + c.text + "</v>"), std::string::npos) << c.tz;
  }
  Zone z("UTC");
  // A time that cannot be converted falls back to the epoch serial day.
  EXPECT_EQ(xlsx_serial_day(UINT64_MAX), 25569);
}

TEST(XlsxWorkbook, WidthsLettersAndEscaping) {
  // Short headers get 8.0 and an empty header gets 4.0.
  EXPECT_EQ(xlsx_header_widths({"名稱", "ab", ""}), (std::vector<double>{8.0, 8.0, 4.0}));
  auto cells = xlsx_header_cells({"x"});
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].style, XLSX_HEADER);
  EXPECT_EQ(std::get<std::string>(cells[0].value), "x");

  auto z = xlsx_export(Table{"t", {{"n", ColumnKind::Text}}, {{Cell(std::string(100, 'a'))}, {Cell("")}}});
  ASSERT_TRUE(z);
  // A text of 100 characters is capped at width 80.0.
  EXPECT_NE(sheet_xml(*z).find("width=\"80.0\""), std::string::npos);

  // Letters count in base 26 with no zero digit: 26 is AA, 701 is ZZ (26 + 676 − 1) and 702 is
  // AAA.
  const std::pair<size_t, const char*> letters[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}};
  for (auto [i, l] : letters) EXPECT_EQ(xlsx_column_letters(i), l);

  // NUL, vertical tab and unit separator are dropped, while tab, CR and LF stay.
  EXPECT_EQ(xml_escape(std::string("a\0b\x0b\x1f\t\r\nc", 10)), "ab\t\r\nc");
  EXPECT_EQ(xml_escape("x\xEF\xBF\xBFy\xEF\xBF\xBD"), "xy\xEF\xBF\xBD");  // U+FFFF dropped, U+FFFD kept
}

TEST(XlsxWorkbook, SheetNames) {
  struct Case {
    std::string title;
    std::string name;
  };
  // Characters not allowed in a sheet name are removed, and a name that is empty or blank
  // afterwards becomes the default. Names are cut to 31 UTF-16 units, and a character needing two
  // units is dropped whole rather than split.
  const Case cases[] = {
      {"a[b]c:d*e?f/g\\h'i", "abcdefghi"},
      {"[]:*?/\\'", "匯出"},
      {"   ", "匯出"},
      {"", "匯出"},
      {"\xE3\x80\x80", "匯出"},  // an ideographic space is blank too
      {" x ", " x "},
      {std::string(40, 'a'), std::string(31, 'a')},
      {"匯出", "匯出"},
      // 30 units, then an emoji needing two: it would be cut in half, so it goes.
      {std::string(30, 'b') + "\xF0\x9F\x98\x80", std::string(30, 'b')},
      {std::string(29, 'b') + "\xF0\x9F\x98\x80", std::string(29, 'b') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto z = xlsx_export(Table{c.title, {}, {}});
    ASSERT_TRUE(z);
    EXPECT_NE(workbook_xml(*z).find("<sheet name=\"" + c.name + "\""), std::string::npos) << c.title;
  }
  // The escaped title appears both as the sheet name and, quoted, in the filter range.
  auto z = xlsx_export(Table{"A & B", {}, {}});
  ASSERT_TRUE(z);
  EXPECT_NE(workbook_xml(*z).find("'A &amp; B'!$A$1:$A$1"), std::string::npos);
  EXPECT_NE(workbook_xml(*z).find("<sheet name=\"A &amp; B\""), std::string::npos);

  // A single quote inside the quoted sheet reference is doubled.
  Sheet sheet{"it's", {}, {}, true};
  auto w = xlsx_workbook(sheet);
  ASSERT_TRUE(w);
  EXPECT_NE(workbook_xml(*w).find(">'it''s'!$A$1:$A$1<"), std::string::npos);
}

TEST(XlsxWorkbook, NoRowsAndNoColumns) {
  auto z = xlsx_export(Table{"t", {{"a", ColumnKind::Text}, {"b", ColumnKind::Bytes}}, {}});
  ASSERT_TRUE(z);
  // Two columns expand to four, so the range is A1:D1 with only the header row.
  EXPECT_NE(sheet_xml(*z).find("<dimension ref=\"A1:D1\"/>"), std::string::npos);
  EXPECT_NE(sheet_xml(*z).find("<autoFilter ref=\"A1:D1\"/>"), std::string::npos);

  // With no columns there is no cols element, yet each row, the header included, still gets an
  // empty row element.
  z = xlsx_export(Table{"t", {}, {{Cell("x")}, {}}});
  ASSERT_TRUE(z);
  std::string s = sheet_xml(*z);
  EXPECT_EQ(s.find("<cols>"), std::string::npos);
  EXPECT_NE(s.find("<sheetData><row r=\"1\"></row><row r=\"2\"></row><row r=\"3\"></row></sheetData>"),
            std::string::npos);
  EXPECT_NE(s.find("<dimension ref=\"A1:A3\"/>"), std::string::npos);

  // With the filter flag off, neither the defined name nor the autoFilter element is written.
  Sheet bare{"s", {}, {}, false};
  auto w = xlsx_workbook(bare);
  ASSERT_TRUE(w);
  EXPECT_EQ(workbook_xml(*w).find("definedNames"), std::string::npos);
  EXPECT_EQ(sheet_xml(*w).find("autoFilter"), std::string::npos);
  EXPECT_NE(sheet_xml(*w).find("<dimension ref=\"A1:A1\"/><sheetData></sheetData></worksheet>"),
            std::string::npos);
}

// The limits are 16384 columns and 1048576 rows, and the header takes one row, so 1048575 data
// rows is the most that fits.
TEST(XlsxWorkbook, RefusesBeyondTheSheetLimits) {
  Table wide{"t", std::vector<Column>(16385, Column{"c", ColumnKind::Text}), {}};
  auto z = xlsx_export(wide);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), "這份表格太大，無法存成 Excel 活頁簿，請改用 CSV 匯出。");
  wide.columns.resize(16384);
  EXPECT_TRUE(xlsx_export(wide));

  Table tall{"t", {}, std::vector<Row>(1048576)};
  EXPECT_FALSE(xlsx_export(tall));
  tall.rows.resize(1048575);
  EXPECT_TRUE(xlsx_export(tall));
}

TEST(XlsxWorkbook, SpreadsheetReaderReadsItBack) {
  Zone z("UTC");
  test::TempDir dir;
  Table t{"報表 & 1",
          {{"名稱", ColumnKind::Text},
           {"大小", ColumnKind::Bytes},
           {"數量", ColumnKind::Count},
           {"日期", ColumnKind::Date}},
          {{Cell("a.txt"), Cell(uint64_t{1536}), Cell(uint64_t{12}), Cell(uint64_t{86400})},
           {Cell("=1+1"), Cell(uint64_t{512}), Cell("3"), Cell(uint64_t{0})}}};
  auto bytes = xlsx_export(t);
  ASSERT_TRUE(bytes);
  auto path = dir.path() / "t.xlsx";
  test::write_text(path, *bytes);
  int st = -1;
  // unzip -t reads every member back and fails on a malformed archive.
  std::string out = test::run_command("unzip -t " + path.string() + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;

  const char* script = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
print(ws.title)
for row in ws.iter_rows():
    print("|".join("%s:%s:%s" % (c.coordinate, repr(c.value), c.number_format) for c in row))
print(ws.freeze_panes, ws.auto_filter.ref)
print(ws.column_dimensions["A"].width, ws["A1"].font.b, ws["A1"].fill.fgColor.rgb)
)PY";
  test::write_text(dir.path() / "read.py", script);
  out = test::run_command(
      "/usr/bin/python3 " + (dir.path() / "read.py").string() + " " + path.string() + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  // The text "=1+1" reads back as a string rather than a formula, and the count "3" as the number
  // 3. A zero date reads as None. The pane is frozen below the header and the filter covers A1:F3.
  EXPECT_EQ(
      out,
      "報表 & 1\n"
      "A1:'名稱':General|B1:'大小':General|C1:'單位':General|D1:'大小（位元組）':General|E1:'數量':General|"
      "F1:'日期':General\n"
      "A2:'a.txt':General|B2:1.5:0.0|C2:'KB':General|D2:1536:#,##0|E2:12:#,##0|"
      "F2:datetime.datetime(1970, 1, 2, 0, 0):yyyy/mm/dd\n"
      "A3:'=1+1':General|B3:512:#,##0|C3:'B':General|D3:512:#,##0|E3:3:#,##0|F3:None:General\n"
      "A2 A1:F3\n"
      "8.0 True FFE9E8E3\n");
}

}  // namespace
}  // namespace kv
