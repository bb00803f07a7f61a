/*
 * Turns one tree node into the facts a provider sees, and joins a batch of them into the explain
 * prompt. ai_folder_summary reads the node's counts, its largest file extensions from the
 * file-type analysis and the names of its largest live subfolders. ai_summary_value gives those a
 * fixed member order, and ai_explain_prompt puts the instruction text in front of the
 * pretty-printed array. Only names, sizes and counts go in, no file contents.
 */
#include "core/ai/summary.h"

#include <algorithm>

#include "core/views/analyses.h"

namespace kv {

namespace {

// Names the same six answer members and two risk values as ai_answer_schema's explain form.
constexpr std::string_view kExplainInstructions =
    "你是 Linux 磁碟清理助手，回答給不懂電腦的一般使用者看（繁體中文、白話、每欄一句）。\n"
    "下面是幾個資料夾的路徑與統計（只有名稱、大小與檔案類型，沒有檔案內容）。\n"
    "請判斷每個資料夾是什麼、能不能刪。回答放在 answers 陣列（JSON），每個資料夾一個元素：\n"
    "{\"path\": 原樣的路徑, \"title\": 短名稱, \"purpose\": 用途, \"delete\": 能不能刪, \"after\": "
    "刪了會怎樣, "
    "\"risk\": \"review\" 或 \"keep\"}\n"
    "risk：可能有使用者自己的資料或不確定時用 \"review\"；系統或程式需要、刪了會壞時用 \"keep\"。\n"
    "安全規則：\n"
    "- 你只看得到名稱和統計，看不到檔案內容。\n"
    "- \"delete\" 欄絕對不要寫「可以刪」「應該可以刪」「可以直接刪」或保證刪了沒事；寫成要先確認什麼，"
    "例如「建議先確認…再決定」。\n"
    "- 看起來像快取或暫存時，在 \"delete\" 欄說先確認什麼：是哪個程式在寫入這裡（用系統的套件管理工具查），"
    "或先打開資料夾看看內容。\n"
    "\n";

// Every extension of every category in the file-type analysis's order (largest category first, then
// largest extension); the caller's stable sort by bytes keeps that order among equals.
std::vector<std::pair<std::string, uint64_t>> type_pairs(const Tree& tree, uint32_t id) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const TypeBucket& b : type_breakdown(tree, id))
    for (const ExtStat& e : b.exts) out.emplace_back(e.ext, e.size);
  return out;
}

}  // namespace

FolderSummary ai_folder_summary(const Tree& tree, uint32_t id) {
  const Node& n = tree.nodes[id];
  FolderSummary s;
  s.path = node_path(tree, id);
  s.size_bytes = n.size;
  s.files = n.files;
  s.folders = n.dirs;
  // A file gets only its path and counts; types and subfolders stay empty.
  if (!n.is_dir()) return s;
  s.types = type_pairs(tree, id);
  std::stable_sort(s.types.begin(), s.types.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Keeps the 6 largest: with 9 extensions, the 3 with fewest bytes are dropped, and ties keep
  // type_breakdown's order.
  if (s.types.size() > kSummaryTypes) s.types.resize(kSummaryTypes);

  std::vector<uint32_t> subs;
  // Children sit in one contiguous run of node ids starting at first_child, child_count long.
  if (n.first_child != NO_NODE) {
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) {
      const Node& child = tree.nodes[c];
      if (child.is_dir() && !child.removed()) subs.push_back(c);
    }
  }
  // Only the first keep entries are ordered. With 20 live subfolders, the 8 largest come out, and
  // equal sizes fall back to the lower node id so the result repeats.
  size_t keep = std::min(subs.size(), kSummarySubfolders);
  std::partial_sort(subs.begin(), subs.begin() + static_cast<ptrdiff_t>(keep), subs.end(),
                    [&](uint32_t a, uint32_t b) {
                      const uint64_t sa = tree.nodes[a].size, sb = tree.nodes[b].size;
                      return sa != sb ? sa > sb : a < b;
                    });
  for (size_t i = 0; i < keep; ++i) s.subfolders.push_back(node_name(tree, subs[i]));
  return s;
}

OrderedJson ai_summary_value(const FolderSummary& s) {
  // OrderedJson keeps members in the order assigned here rather than sorting them.
  OrderedJson j = OrderedJson::object();
  j["path"] = s.path;
  j["sizeBytes"] = s.size_bytes;
  j["files"] = s.files;
  j["folders"] = s.folders;
  OrderedJson types = OrderedJson::array();
  // Each type becomes a two-element array, e.g. ["jpg",524288].
  for (const auto& [ext, bytes] : s.types) types.push_back(OrderedJson::array({ext, bytes}));
  j["types"] = std::move(types);
  OrderedJson subs = OrderedJson::array();
  for (const std::string& name : s.subfolders) subs.push_back(name);
  j["subfolders"] = std::move(subs);
  return j;
}

std::string ai_explain_prompt(const std::vector<FolderSummary>& summaries) {
  OrderedJson list = OrderedJson::array();
  for (const FolderSummary& s : summaries) list.push_back(ai_summary_value(s));
  std::string out(kExplainInstructions);
  // Indented by two spaces; bad UTF-8 in a path becomes U+FFFD instead of throwing.
  out += json_dump_pretty(list);
  out += '\n';
  return out;
}

}  // namespace kv
