/*
 * Covers the cell formatting helpers and the CSV and TSV writers that turn a Table of typed
 * columns into text. human_size, parse_cell_u64 and local_date_text format single cells; csv_write
 * and tsv_write combine them per column kind, expanding a Bytes column into three output fields.
 * Time-zone fixtures set the local zone, since dates are printed in local time.
 */
#include "core/export/csv.h"

#include <gtest/gtest.h>

#include <ctime>

#include "fixtures/time_zone.h"

namespace kv {
namespace {

using Zone = test::TimeZone;

// Every table built here shares the title "t"; only columns and rows vary.
Table table(std::vector<Column> cols, std::vector<Row> rows) {
  return Table{"t", std::move(cols), std::move(rows)};
}

TEST(ExportCells, HumanSize) {
  struct Case {
    uint64_t n;
    double value;
    const char* unit;
  };
  // The unit is chosen after rounding to one decimal. 1048524 / 1024 = 1023.95 rounds to 1023.9
  // KB, but 1048525 / 1024 = 1023.9502 would round to 1024.0, so it moves up to 1.0 MB. 1280 /
  // 1024 = 1.25 rounds up to 1.3.
  const Case cases[] = {
      {0, 0, "B"},
      {1023, 1023, "B"},
      {1024, 1.0, "KB"},
      {1280, 1.3, "KB"},
      {1536, 1.5, "KB"},
      {1048524, 1023.9, "KB"},
      {1048525, 1.0, "MB"},
      {1048575, 1.0, "MB"},
      {uint64_t{5} << 40, 5.0, "TB"},
      {uint64_t{1} << 50, 1.0, "PB"},
      {UINT64_MAX, 16384.0, "PB"},  // PB is the last unit: the value grows past 1024
  };
  for (const auto& c : cases) {
    auto h = human_size(c.n);
    EXPECT_DOUBLE_EQ(h.value, c.value) << c.n;
    EXPECT_EQ(h.unit, c.unit) << c.n;
  }
}

// Only decimal digits are accepted, with at most one leading plus sign. Spaces, signs alone,
// minus, fractions, hex and values past UINT64_MAX are refused.
TEST(ExportCells, ParseCellU64) {
  EXPECT_EQ(parse_cell_u64("+7"), 7u);
  EXPECT_EQ(parse_cell_u64("0"), 0u);
  EXPECT_EQ(parse_cell_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "+", "-", "-5", " 1", "1 ", "1.5", "++1", "0x10", "18446744073709551616", "abc"})
    EXPECT_FALSE(parse_cell_u64(bad).has_value()) << bad;
}

TEST(ExportCells, LocalDateFollowsTheZone) {
  const uint64_t moment = 1699999980;  // 2023-11-14 22:13 UTC
  {
    // Taipei is eight hours ahead of UTC, which carries the moment into the next day.
    Zone z("Asia/Taipei");
    EXPECT_EQ(local_date_text(moment), "2023/11/15");
  }
  {
    Zone z("UTC");
    EXPECT_EQ(local_date_text(moment), "2023/11/14");
    EXPECT_EQ(local_date_text(0), "1970/01/01");
    // A file time of 2^63 or more does not convert: the epoch stands in.
    EXPECT_EQ(local_date_text(910692730086), "1970/01/01");
    EXPECT_EQ(local_date_text(UINT64_MAX), "1970/01/01");
    // One second earlier still converts, to a five-digit year. One second later falls back to the
    // epoch.
    EXPECT_EQ(local_date_text(910692730085).substr(0, 6), "30828/");
  }
  {
    // Etc/GMT+5 is five hours behind UTC. 3600 is 01:00 UTC, which is still the previous evening
    // there.
    Zone z("Etc/GMT+5");
    EXPECT_EQ(local_date_text(moment), "2023/11/14");
    EXPECT_EQ(local_date_text(3600), "1969/12/31");
  }
}

TEST(ExportCells, LocalDateAcrossAClockChange) {
  Zone z("Europe/Berlin");
  // 2023-03-26: clocks go forward at 02:00 local; the cache of a day must not cover that day wrongly.
  const uint64_t before = 1679785200;  // 2023-03-26 00:00 CET
  LocalTimeCache c;
  // Steps every 15 minutes from two hours before the day through two hours after it, comparing
  // each cached result with localtime_r. A cache entry that assumed a fixed day offset would drift
  // by an hour after the change.
  for (uint64_t t = before - 7200; t < before + 86400 + 7200; t += 900) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    LocalTime lt = c.at(t);
    ASSERT_EQ(lt.day, tm.tm_mday) << t;
    ASSERT_EQ(lt.hour, tm.tm_hour) << t;
    ASSERT_EQ(lt.minute, tm.tm_min) << t;
  }
}

// A Bytes column expands into three headers: its name, a unit header and its name with a
// byte-count suffix. A header with a comma is quoted only in CSV.
TEST(ExportCsv, HeadersAndEmptyTables) {
  std::vector<Column> cols = {
      {"名稱", ColumnKind::Text}, {"大小", ColumnKind::Bytes}, {"a,b", ColumnKind::Count}};
  EXPECT_EQ(export_headers(cols),
            (std::vector<std::string>{"名稱", "大小", "單位", "大小（位元組）", "a,b"}));
  // CSV output starts with a UTF-8 byte order mark and every line ends in CRLF. TSV has no mark.
  EXPECT_EQ(csv_write(table(cols, {})), "\xEF\xBB\xBF名稱,大小,單位,大小（位元組）,\"a,b\"\r\n");
  EXPECT_EQ(tsv_write(table(cols, {})), "名稱\t大小\t單位\t大小（位元組）\ta,b\r\n");
  // With no columns, the header is an empty line and each row is an empty line, whatever cells it
  // holds.
  EXPECT_EQ(csv_write(table({}, {{}, {Cell(uint64_t{1})}})), "\xEF\xBB\xBF\r\n\r\n\r\n");
  EXPECT_EQ(tsv_write(table({}, {{}, {}})), "\r\n\r\n\r\n");
}

// CSV quotes only fields holding a comma, a quote, CR or LF, doubling inner quotes. Tabs,
// semicolons and leading spaces pass unquoted.
TEST(ExportCsv, Quoting) {
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_quote("a;b\tc"), "a;b\tc");
  EXPECT_EQ(csv_quote(" lead"), " lead");
  EXPECT_EQ(csv_quote("a\nb"), "\"a\nb\"");
  EXPECT_EQ(csv_quote("a\rb"), "\"a\rb\"");

  auto t = table({{"n", ColumnKind::Text}}, {{Cell("x\ty\r\nz")}, {Cell(uint64_t{1234567})}});
  EXPECT_EQ(csv_write(t), "\xEF\xBB\xBFn\r\n\"x\ty\r\nz\"\r\n1234567\r\n");
  // TSV cannot quote, so each tab, CR and LF becomes a space. "x\ty\r\nz" therefore turns into "x
  // y  z".
  EXPECT_EQ(tsv_write(t), "n\r\nx y  z\r\n1234567\r\n");
}

TEST(ExportCsv, CellsByColumnKind) {
  Zone z("UTC");
  std::vector<Column> cols = {{"b", ColumnKind::Bytes}, {"c", ColumnKind::Count}, {"d", ColumnKind::Date}};
  auto t = table(cols, {
                           {Cell(uint64_t{1536}), Cell(uint64_t{3}), Cell(uint64_t{86400})},
                           {Cell("2048"), Cell("abc"), Cell("x")},
                           {Cell("abc"), Cell("+7"), Cell(uint64_t{0})},
                           {Cell("-5"), Cell("-5"), Cell("0")},
                           {Cell("+7")},
                           {Cell("1.5"), Cell(""), Cell("86400"), Cell("dropped")},
                           {Cell(uint64_t{1048575})},
                       });
  // Text in number columns goes through parse_cell_u64, and failures count as zero: "abc", "-5"
  // and "1.5" give 0. A date of 0, or text that does not parse, leaves the date empty. Short rows
  // end early without padding, extra cells are dropped, and bytes under 1024 print without
  // decimals.
  EXPECT_EQ(csv_write(t),
            "\xEF\xBB\xBF"
            "b,單位,b（位元組）,c,d\r\n"
            "1.5,KB,1536,3,1970/01/02\r\n"
            "2.0,KB,2048,0,\r\n"
            "0,B,0,7,\r\n"
            "0,B,0,0,\r\n"
            "7,B,7\r\n"
            "0,B,0,0,1970/01/02\r\n"
            "1.0,MB,1048575\r\n");
  EXPECT_EQ(tsv_write(table(cols, {{Cell(uint64_t{512}), Cell(uint64_t{9})}})),
            "b\t單位\tb（位元組）\tc\td\r\n512\tB\t512\t9\r\n");
}

// Text starting with =, +, -, @, tab or CR gets a leading apostrophe. The result is then quoted
// for CSV or has its tab and CR turned into spaces for TSV.
TEST(ExportCsv, FormulaGuardOnTextCells) {
  struct Case {
    const char* text;
    const char* csv;
    const char* tsv;
  };
  const Case cases[] = {
      {"=SUM(A1)", "'=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1", "'+1"},
      {"-rf", "'-rf", "'-rf"},
      {"@a", "'@a", "'@a"},
      {"\tx", "'\tx", "' x"},
      {"\rx", "\"'\rx\"", "' x"},
      {"=HYPERLINK(\"h\",\"x\")", "\"'=HYPERLINK(\"\"h\"\",\"\"x\"\")\"", "'=HYPERLINK(\"h\",\"x\")"},
      {"a=b", "a=b", "a=b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto t = table({{"n", ColumnKind::Text}}, {{Cell(c.text)}});
    EXPECT_EQ(csv_write(t), std::string("\xEF\xBB\xBFn\r\n") + c.csv + "\r\n") << c.text;
    EXPECT_EQ(tsv_write(t), std::string("n\r\n") + c.tsv + "\r\n") << c.text;
  }
  // Headers and number fields are never prefixed.
  auto t = table({{"=h", ColumnKind::Text}, {"c", ColumnKind::Count}}, {{Cell("ok"), Cell("-5")}});
  EXPECT_EQ(csv_write(t), "\xEF\xBB\xBF=h,c\r\nok,0\r\n");
  EXPECT_EQ(tsv_write(t), "=h\tc\r\nok\t0\r\n");
}

}  // namespace
}  // namespace kv
