/*
 * Builds the HTML space report in two steps. report_data gathers everything it needs from the tree
 * into a ReportData; report_html then renders that data, plus an optional exported Table, as one
 * page with its stylesheet inline. report_data takes the largest live child folders, the category
 * breakdown and the reclaimable groups found by the clean-up rules, and the helpers above it do
 * the work for each folder. report_html reads only the ReportData and the table, never the tree.
 * Every text that comes from the tree, the rules or the table goes through html_escape; fixed
 * labels and numbers are written directly.
 */
#include "core/export/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/export/csv.h"
#include "core/views/analyses.h"

namespace kv {

namespace {

// Colours are CSS variables, with a second set under prefers-color-scheme:dark, so the page
// follows the viewer's light or dark setting. The classes defined here are the ones report_html
// writes.
constexpr std::string_view kStyle =
    "\n"
    ":root{--bg:#f7f6f2;--card:#fff;--ink:#1b1b19;--muted:#6b6a64;--line:#e3e1da;--track:#efeee9;--accent:#"
    "1f6f5c}\n"
    "@media "
    "(prefers-color-scheme:dark){:root{--bg:#1a1a18;--card:#242422;--ink:#f0efec;--muted:#a3a29b;--line:#"
    "3a3936;--track:#2f2e2b;--accent:#5fbfa3}}\n"
    "*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.55 \"Segoe "
    "UI\",\"Microsoft JhengHei UI\",\"Microsoft JhengHei\",sans-serif}\n"
    "main{max-width:1080px;margin:0 auto;padding:32px 28px 48px}\n"
    "header h1{font-size:26px;margin:0 0 4px}header "
    ".path{font-family:Consolas,monospace;color:var(--muted);word-"
    "break:break-all}\n"
    ".cards{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin:22px 0 8px}\n"
    ".card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px}\n"
    ".card .k{color:var(--muted);font-size:13px}.card .v{font-size:24px;font-weight:600;margin-top:2px}\n"
    "section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:18px "
    "20px;margin-top:18px}\n"
    "h2{font-size:18px;margin:0 0 12px}\n"
    "table{width:100%;border-collapse:collapse}th,td{text-align:left;padding:6px 8px;border-bottom:1px solid "
    "var(--line);vertical-align:middle}\n"
    "th{color:var(--muted);font-weight:500;font-size:13px}td.n,th.n{text-align:right;font-variant-numeric:"
    "tabular-"
    "nums;white-space:nowrap}\n"
    ".bar{height:12px;background:var(--track);border-radius:3px;min-width:160px}.bar "
    "i{display:block;height:100%;border-radius:3px}\n"
    ".stack{display:flex;height:22px;border-radius:5px;overflow:hidden;margin:4px 0 14px}.stack "
    "i{display:block;height:100%}\n"
    ".sw{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:7px;vertical-align:-1px}"
    "\n"
    ".pill{display:inline-block;font-size:12px;padding:1px 8px;border-radius:99px;border:1px solid "
    "var(--line)}\n"
    ".pill.safe{color:#14714f;border-color:#9fd4bf}.pill.review{color:#9a5b00;border-color:#efc77f}\n"
    ".big{font-size:22px;font-weight:600;color:var(--accent)}\n"
    "footer{color:var(--muted);font-size:12px;margin-top:22px}\n"
    "td.path{font-family:Consolas,monospace;font-size:12.5px;word-break:break-all}\n";

// Any category outside 1..9 counts as 0, so it falls into the first of the ten sum slots and gets
// the first label.
uint8_t file_category(const Node& n) {
  uint8_t c = n.category();
  return c >= 1 && c <= 9 ? c : 0;
}

const CategoryLabel& label_of(uint8_t category) {
  return category_labels(category);
}

// Zero, or a text that does not read as a number, gives an empty cell instead of the 1970 fallback
// date.
std::string date_cell(const Cell& cell) {
  uint64_t v = cell_number(cell).value_or(0);
  return v ? local_date_text(v) : std::string();
}

}  // namespace

// Only &, <, > and the double quote are replaced. All other bytes, UTF-8 sequences included, are
// copied unchanged.
std::string html_escape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Puts a comma before each digit that has a multiple of three digits after it. 1234567 has seven
// digits, so commas go before positions 1 and 4, giving 1,234,567; 999 gets none.
std::string thousands_sep(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string size_text(uint64_t bytes) {
  HumanSize h = human_size(bytes);
  if (h.unit == "B") return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", h.value, h.unit);
}

// A node's children are the contiguous ids first_child through first_child+child_count-1. Only the
// live directories among them are kept, in id order.
std::vector<uint32_t> report_top_folders(const Tree& t, uint32_t id) {
  std::vector<uint32_t> out;
  const Node& n = t.nodes[id];
  if (n.first_child == NO_NODE) return out;
  for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
    if (t.nodes[c].is_dir() && !t.nodes[c].removed()) out.push_back(c);
  return out;
}

// Walks the subtree with an explicit stack instead of recursion, so a deep tree cannot exhaust the
// call stack. A removed node is skipped together with everything below it, because its children
// are never pushed. Each live file adds its size to the slot of its clamped category; directories
// themselves add nothing.
std::array<uint64_t, 10> category_sums(const Tree& t, uint32_t id) {
  std::array<uint64_t, 10> sums{};
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    uint32_t cur = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[cur];
    if (n.removed()) continue;
    if (!n.is_dir()) {
      sums[file_category(n)] += n.size;
      continue;
    }
    if (n.first_child == NO_NODE) continue;
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) stack.push_back(c);
  }
  return sums;
}

// Scans from 9 down to 0 and moves best only on a strictly larger sum, so ties go to the higher
// category: sums of 5 for both 2 and 4 give 4. A folder with no live bytes gets 9.
ReportFolder report_folder_row(const Tree& t, uint32_t id) {
  auto sums = category_sums(t, id);
  uint8_t best = 9;
  for (int c = 9; c >= 0; --c)
    if (sums[static_cast<size_t>(c)] > sums[best]) best = static_cast<uint8_t>(c);
  const Node& n = t.nodes[id];
  // Size and file count are the node's stored totals, not the sums just computed.
  return {node_name(t, id), n.size, n.files, best};
}

std::optional<ReclaimRow> report_reclaim_row(const std::vector<Rule>& rules, const RuleGroup& g) {
  // A group whose rule index lies outside the rule list gives no row instead of reading past its
  // end.
  if (g.rule >= rules.size()) return std::nullopt;
  const Rule& rule = rules[g.rule];
  if (rule.risk == Risk::Risky || rule.no_delete || g.bytes == 0) return std::nullopt;
  return ReclaimRow{rule.title, g.bytes, g.ids.size(), rule.risk};
}

std::vector<ReclaimRow> report_reclaim_rows(const std::vector<Rule>& rules,
                                            const std::vector<RuleGroup>& groups) {
  std::vector<ReclaimRow> out;
  for (const auto& g : groups)
    if (auto r = report_reclaim_row(rules, g)) out.push_back(std::move(*r));
  return out;
}

ReportData report_data(const Tree& t, uint32_t id, uint64_t now, std::string generator) {
  ReportData d;
  auto ids = report_top_folders(t, id);
  auto larger = [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; };
  // With more than 20 folders, partial_sort keeps the 20 largest but does not keep id order among
  // equal sizes. With 20 or fewer, stable_sort keeps equal sizes in id order.
  if (ids.size() > 20) {
    std::partial_sort(ids.begin(), ids.begin() + 20, ids.end(), larger);
    ids.resize(20);
  } else {
    std::stable_sort(ids.begin(), ids.end(), larger);
  }
  for (uint32_t c : ids) d.folders.push_back(report_folder_row(t, c));
  // Categories with no bytes are left out, so they get neither a stripe nor a table row.
  for (const auto& b : type_breakdown(t, id))
    if (b.size > 0) d.types.push_back({b.size, b.cat, b.files});
  std::stable_sort(d.types.begin(), d.types.end(),
                   [](const auto& a, const auto& b) { return a.size > b.size; });
  const auto& rules = cleanup_rules();
  // Reclaim rows keep the order of the groups rules_match returns. The predicate given to it
  // returns false for every id.
  d.reclaim = report_reclaim_rows(rules, rules_match(t, id, rules, now, [](uint32_t) { return false; }));
  const Node& n = t.nodes[id];
  d.root = node_path(t, id);
  d.size = n.size;
  d.files = n.files;
  d.dirs = n.dirs;
  d.generator = std::move(generator);
  d.now = now;
  return d;
}

// Writes the page in this order: the head with the inline style, four summary cards, the folder
// table, the type stripe and table, the reclaim section, the optional table, and the footer with
// the generation time. The reclaim card and the reclaim section both show the same sum of the
// reclaim rows.
std::string report_html(const ReportData& d, const Table* table) {
  std::string o;
  const std::string root = html_escape(d.root);
  uint64_t reclaim_total = 0;
  for (const auto& r : d.reclaim) reclaim_total += r.bytes;

  o += "<!DOCTYPE html>\n<html lang=\"zh-TW\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\"><title>空間報告：";
  o += root;
  o += "</title><style>";
  o += kStyle;
  o += "</style></head><body><main>";

  o += "<header><h1>空間報告</h1><div class=\"path\">" + root + "</div></header><div class=\"cards\">";
  auto card = [&](std::string_view k, const std::string& v) {
    o += fmt::format("<div class=\"card\"><div class=\"k\">{}</div><div class=\"v\">{}</div></div>", k, v);
  };
  card("總大小", size_text(d.size));
  card("檔案", thousands_sep(d.files));
  card("資料夾", thousands_sep(d.dirs));
  card("可回收（建議清理）", size_text(reclaim_total));
  o += "</div>";

  o += "<section><h2>前 20 大資料夾</h2><table><tr><th>資料夾</th><th></th><th class=\"n\">大小</th><th "
       "class=\"n\">占比</th><th class=\"n\">檔案數</th></tr>";
  uint64_t largest = 0;
  for (const auto& f : d.folders) largest = std::max(largest, f.size);
  for (const auto& f : d.folders) {
    const auto& l = label_of(f.category);
    // Bars are scaled to the largest listed folder, so that folder fills its track: with a largest
    // of 200, a folder of 50 gets a 25.0% bar. Taking the max with 1 avoids dividing by zero when
    // every folder is empty. The share column divides by the whole root size instead, and shows 0
    // when that size is 0.
    double bar = 100.0 * static_cast<double>(f.size) / static_cast<double>(std::max<uint64_t>(largest, 1));
    double share = d.size ? 100.0 * static_cast<double>(f.size) / static_cast<double>(d.size) : 0.0;
    o += fmt::format(
        "<tr><td>{}</td><td><div class=\"bar\" title=\"主要是{}\"><i "
        "style=\"width:{:.1f}%;background:{}\"></i></div></td><td class=\"n\">{}</td><td "
        "class=\"n\">{:.1f}%</td><td "
        "class=\"n\">{}</td></tr>",
        html_escape(f.name), l.label, bar, l.colour, size_text(f.size), share, thousands_sep(f.files));
  }
  // An empty list still gets one row spanning all five header columns.
  if (d.folders.empty()) o += "<tr><td colspan=\"5\">這裡沒有子資料夾</td></tr>";
  o += "</table><p style=\"color:var(--muted);font-size:13px;margin:10px 0 0\">長條顏色 = "
       "該資料夾裡占最多空間的檔案類型</p></section>";

  // Type shares divide by the sum of the listed types, not by the root size, so the stripes fill
  // the full width; 300 and 100 bytes give 75% and 25%.
  uint64_t type_total = 0;
  for (const auto& t : d.types) type_total += t.size;
  auto type_share = [&](uint64_t s) {
    return 100.0 * static_cast<double>(s) / static_cast<double>(std::max<uint64_t>(type_total, 1));
  };
  o += "<section><h2>檔案類型占比</h2><div class=\"stack\">";
  for (const auto& t : d.types) {
    const auto& l = label_of(t.category);
    o += fmt::format("<i title=\"{}\" style=\"width:{:.2f}%;background:{}\"></i>", l.label,
                     type_share(t.size), l.colour);
  }
  o += "</div><table><tr><th>類型</th><th class=\"n\">大小</th><th class=\"n\">占比</th><th "
       "class=\"n\">檔案數</th></tr>";
  for (const auto& t : d.types) {
    const auto& l = label_of(t.category);
    o += fmt::format(
        "<tr><td><span class=\"sw\" style=\"background:{}\"></span>{}</td><td class=\"n\">{}</td><td "
        "class=\"n\">{:.1f}%</td><td class=\"n\">{}</td></tr>",
        l.colour, l.label, size_text(t.size), type_share(t.size), thousands_sep(t.files));
  }
  o += "</table></section>";

  o += "<section><h2>可回收的空間</h2><p>依清理規則，大約可以清出 <span class=\"big\">" +
       size_text(reclaim_total) + "</span>。刪除前請在 app 裡確認；「建議先看一下」的項目要自己判斷。</p>";
  if (!d.reclaim.empty()) {
    o += "<table><tr><th>項目</th><th>判斷</th><th class=\"n\">項目數</th><th class=\"n\">大小</th></tr>";
    for (const auto& r : d.reclaim) {
      // Any risk other than Safe is shown with the review pill; report_reclaim_row has already
      // dropped the Risky ones.
      bool safe = r.risk == Risk::Safe;
      o += fmt::format(
          "<tr><td>{}</td><td><span class=\"pill {}\">{}</span></td><td class=\"n\">{}</td><td "
          "class=\"n\">{}</td></tr>",
          html_escape(r.title), safe ? "safe" : "review", safe ? "安全" : "建議先看一下",
          thousands_sep(r.count), size_text(r.bytes));
    }
    o += "</table>";
  } else {
    o += "<p>沒有找到可以清理的項目。</p>";
  }
  o += "</section>";

  // Cells follow the column kinds as the CSV writer does, with two differences: a bytes column is
  // a single cell holding the readable size, and counts get thousands separators. Rows are clipped
  // to the column count.
  if (table) {
    o += "<section><h2>" + html_escape(table->title) + "（" + thousands_sep(table->rows.size()) +
         " 筆）</h2><table><tr>";
    for (const auto& c : table->columns)
      o += (c.kind == ColumnKind::Text ? "<th>" : "<th class=\"n\">") + html_escape(c.name) + "</th>";
    o += "</tr>";
    for (const auto& row : table->rows) {
      o += "<tr>";
      size_t n = std::min(row.size(), table->columns.size());
      for (size_t i = 0; i < n; ++i) {
        const Cell& cell = row[i];
        switch (table->columns[i].kind) {
          case ColumnKind::Text: {
            // A number in a text column is shown as its decimal digits.
            std::string text = std::holds_alternative<std::string>(cell)
                                   ? std::get<std::string>(cell)
                                   : std::to_string(std::get<uint64_t>(cell));
            // On Linux a path begins with "/"; a label such as 壓縮檔 / 光碟映像 is no path.
            o += (text.starts_with('/') ? "<td class=\"path\">" : "<td>") + html_escape(text) + "</td>";
            break;
          }
          case ColumnKind::Bytes:
            o += "<td class=\"n\">" + size_text(cell_number(cell).value_or(0)) + "</td>";
            break;
          case ColumnKind::Count:
            o += "<td class=\"n\">" + thousands_sep(cell_number(cell).value_or(0)) + "</td>";
            break;
          case ColumnKind::Date:
            o += "<td class=\"n\">" + date_cell(cell) + "</td>";
            break;
        }
      }
      o += "</tr>";
    }
    o += "</table></section>";
  }

  // The footer shows `now` in the process's local time zone, with month, day, hour and minute
  // padded to two digits.
  LocalTime lt = local_time(d.now);
  o += fmt::format("<footer>{}・產生於 {}/{:02}/{:02} {:02}:{:02}</footer></main></body></html>\n",
                   html_escape(d.generator), lt.year, lt.month, lt.day, lt.hour, lt.minute);
  return o;
}

}  // namespace kv
