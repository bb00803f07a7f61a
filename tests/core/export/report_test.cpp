/*
 * Tests the space report: report_data summarises a Tree into totals, top folders and category
 * shares, and report_html renders that summary, plus an optional exported Table, as one
 * self-contained HTML page. report_folder_row and report_reclaim_rows build individual rows. The
 * small_tree fixtures build trees from nested specs and look up nodes by name.
 */
#include "core/export/report.h"

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"
#include "fixtures/time_zone.h"

namespace kv {
namespace {

using test::build_tree;
using test::dir;
using test::file;
using test::id_named;

// The category is held in the top four bits of the 16-bit kind, so category 1 becomes 0x1000.
void set_category(Tree& t, const char* name, uint8_t cat) {
  t.nodes[id_named(t, name)].kind = static_cast<uint16_t>(cat << 12);
}

// Substring search is used so each check can pin one fragment of the page without depending on the
// rest.
bool has(const std::string& page, const std::string& piece) {
  return page.find(piece) != std::string::npos;
}

TEST(Report, PageFrameAndStyle) {
  test::TimeZone z("UTC");
  Tree t = build_tree(dir("/data", {dir("a<b>&\"c'", {file("v.mp4", 3)})}));
  set_category(t, "v.mp4", 1);
  // The moment and version text feed only the footer. Under UTC, 1700000000 prints as 22:13.
  ReportData d = report_data(t, 0, 1700000000, "科維倫德 Korvelund 1.0.1");
  std::string page = report_html(d, nullptr);
  EXPECT_TRUE(page.starts_with(
      "<!DOCTYPE html>\n<html lang=\"zh-TW\"><head><meta charset=\"utf-8\"><meta "
      "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>空間報告：/data"
      "</title><style>\n:root{--bg:#f7f6f2;"));
  EXPECT_TRUE(page.ends_with(
      "<footer>科維倫德 Korvelund 1.0.1・產生於 2023/11/14 22:13</footer></main></body></html>\n"));
  // Twenty style rules, one a line, between a leading line feed and the closing tag.
  size_t a = page.find("<style>") + 7, b = page.find("</style>");
  std::string style = page.substr(a, b - a);
  EXPECT_EQ(std::count(style.begin(), style.end(), '\n'), 21);
  EXPECT_TRUE(has(style,
                  "\n@media (prefers-color-scheme:dark){:root{--bg:#1a1a18;--card:#242422;--ink:#f0efec;"
                  "--muted:#a3a29b;--line:#3a3936;--track:#2f2e2b;--accent:#5fbfa3}}\n"));
  EXPECT_TRUE(
      has(style, "\ntd.path{font-family:Consolas,monospace;font-size:12.5px;word-break:break-all}\n"));
  // Ampersand, angle brackets and double quote are escaped, while a single quote is left as is.
  EXPECT_TRUE(has(page, "<td>a&lt;b&gt;&amp;&quot;c'</td>"));
  EXPECT_TRUE(has(page, "<div class=\"card\"><div class=\"k\">總大小</div><div class=\"v\">3 B</div></div>"));
  // Folder bars show the width with one decimal, while the category bar uses two.
  EXPECT_TRUE(has(page, "<i style=\"width:100.0%;background:#2a78d6\"></i>"));
  EXPECT_TRUE(has(page, "<div class=\"bar\" title=\"主要是影片\">"));
  EXPECT_TRUE(has(page, "<i title=\"影片\" style=\"width:100.00%;background:#2a78d6\"></i>"));
  EXPECT_TRUE(has(page, "大約可以清出 <span class=\"big\">0 B</span>"));
  EXPECT_TRUE(has(page, "<p>沒有找到可以清理的項目。</p></section>"));
}

TEST(Report, TopFoldersAndTheirColours) {
  std::vector<test::Spec> kids;
  for (int i = 0; i < 25; ++i)
    kids.push_back(dir("d" + std::to_string(i), {file("f" + std::to_string(i), 100 + i)}));
  kids.push_back(dir("empty-files", {file("e", 0)}));
  kids.push_back(dir("mixed", {file("m.mp4", 3), file("m.jpg", 3)}));
  kids.push_back(file("loose", 5));
  Tree t = build_tree(dir("/r", kids));
  set_category(t, "m.mp4", 1);
  set_category(t, "m.jpg", 2);
  ReportData d = report_data(t, 0, 0, "g");
  // The 25 "d" folders hold 100 to 124 bytes, and only the 20 largest are kept, sorted down. That
  // runs from d24 (124 B) to d5 (105 B), so d0 to d4 and the smaller folders drop out.
  ASSERT_EQ(d.folders.size(), 20u);
  EXPECT_EQ(d.folders[0].name, "d24");
  EXPECT_EQ(d.folders[19].name, "d5");
  // A folder whose files total zero bytes falls back to category 9.
  EXPECT_EQ(report_folder_row(t, id_named(t, "empty-files")).category, 9);
  EXPECT_EQ(report_folder_row(t, id_named(t, "mixed")).category, 2);  // equal sums: the higher category
  std::string page = report_html(d, nullptr);
  EXPECT_TRUE(has(page,
                  "<tr><td>d24</td><td><div class=\"bar\" title=\"主要是其他\"><i "
                  "style=\"width:100.0%;background:#c3c2b7\"></i></div></td><td class=\"n\">124 B</td>"));

  // A root totalling zero bytes still renders shares of 0.0% rather than dividing by zero.
  Tree empty = build_tree(dir("/e", {dir("zero", {file("z", 0)})}));
  std::string zero = report_html(report_data(empty, 0, 0, "g"), nullptr);
  EXPECT_TRUE(has(zero,
                  "title=\"主要是系統檔案\"><i style=\"width:0.0%;background:#898781\"></i></div></td><td "
                  "class=\"n\">0 B</td><td class=\"n\">0.0%</td>"));
  // A root with files but no subfolders shows one placeholder row spanning all five columns.
  Tree flat = build_tree(dir("/f", {file("x", 1)}));
  EXPECT_TRUE(has(report_html(report_data(flat, 0, 0, "g"), nullptr),
                  "<tr><td colspan=\"5\">這裡沒有子資料夾</td></tr>"));
}

TEST(Report, ReclaimRowsLeaveOutRiskyNoDeleteAndEmptyGroups) {
  ReportData d;
  d.reclaim = {{"快取 & 暫存", 1536, 1234, Risk::Safe}, {"下載", 1023, 2, Risk::Review}};
  std::string page = report_html(d, nullptr);
  // The headline total adds the groups: 1536 + 1023 = 2559 bytes, which is 2.499 KB and shows as
  // 2.5 KB.
  EXPECT_TRUE(has(page, "<div class=\"v\">2.5 KB</div>"));
  EXPECT_TRUE(has(page,
                  "<tr><td>快取 &amp; 暫存</td><td><span class=\"pill safe\">安全</span></td><td "
                  "class=\"n\">1,234</td><td class=\"n\">1.5 KB</td></tr>"));
  EXPECT_TRUE(has(page, "<span class=\"pill review\">建議先看一下</span>"));
  std::vector<Rule> rules(4);
  rules[0].title = "ok";
  rules[1].risk = Risk::Risky;
  rules[2].no_delete = true;
  rules[3].risk = Risk::Review;
  // Each group is a list of ids, a rule index and bytes. Only rule 0 survives: rule 1 is risky,
  // rule 2 is marked no-delete, rule 3's group has zero bytes and index 9 has no rule. The count
  // is the number of ids, 2.
  auto rows =
      report_reclaim_rows(rules, {{{1, 2}, 0, 30}, {{3}, 1, 20}, {{4}, 2, 10}, {{5}, 3, 0}, {{6}, 9, 5}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "ok");
  EXPECT_EQ(rows[0].count, 2u);
}

TEST(Report, TheExportedTable) {
  test::TimeZone z("UTC");
  Table t{"清單 <1>",
          {{"名稱", ColumnKind::Text},
           {"大小", ColumnKind::Bytes},
           {"數量", ColumnKind::Count},
           {"日期", ColumnKind::Date}},
          {}};
  // 1234 rows make the heading show the count with a thousands separator.
  for (int i = 0; i < 1234; ++i) t.rows.push_back({Cell("x")});
  t.rows[0] = {Cell("/home/a"), Cell(uint64_t{1536}), Cell(uint64_t{1000000}), Cell(uint64_t{0})};
  t.rows[1] = {Cell("壓縮檔 / 光碟映像"), Cell("1023"), Cell("x"), Cell(uint64_t{86400}), Cell("extra")};
  std::string page = report_html(ReportData{}, &t);
  EXPECT_TRUE(
      has(page,
          "<section><h2>清單 &lt;1&gt;（1,234 筆）</h2><table><tr><th>名稱</th><th class=\"n\">大小</th>"
          "<th class=\"n\">數量</th><th class=\"n\">日期</th></tr>"));
  // The table shows bytes as one human-readable cell rather than three fields, a zero date as an
  // empty cell, and /home/a styled as a path.
  EXPECT_TRUE(
      has(page,
          "<tr><td class=\"path\">/home/a</td><td class=\"n\">1.5 KB</td><td class=\"n\">1,000,000</td>"
          "<td class=\"n\"></td></tr>"));
  // Row 1's text "1023" parses to 1023 B, the unparsable count "x" shows 0 and the fifth cell is
  // dropped. The text containing a slash gets no path class.
  EXPECT_TRUE(has(page,
                  "<tr><td>壓縮檔 / 光碟映像</td><td class=\"n\">1023 B</td><td class=\"n\">0</td><td "
                  "class=\"n\">1970/01/02</td></tr>"));
  EXPECT_TRUE(has(page, "<tr><td>x</td></tr>"));
  EXPECT_EQ(thousands_sep(0), "0");
  EXPECT_EQ(thousands_sep(1234567), "1,234,567");
  EXPECT_EQ(html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
}

}  // namespace
}  // namespace kv
