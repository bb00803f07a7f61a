#include "core/ai/summary.h"

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

TEST(AiFolderSummary, TypesSubfoldersAndFiles) {
  std::vector<test::Spec> kids;
  // Nine extensions; the largest six by bytes remain. "noext" counts under the empty text.
  const char* exts[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (size_t i = 0; i < 8; ++i) kids.push_back(file(std::string("f.") + exts[i], 100 + i * 10));
  kids.push_back(file("noext", 1000));
  std::vector<test::Spec> subs;
  for (int i = 0; i < 12; ++i) subs.push_back(dir("s" + std::to_string(i), {file("x.bin", 10 + i)}));
  subs.push_back(dir("tie", {file("y.bin", 10)}));  // same size as s0: s0 has the lower id
  kids.push_back(dir("subs", subs));
  Tree t = test::build_tree(dir("/root", kids));

  FolderSummary top = ai_folder_summary(t, 0);
  EXPECT_EQ(top.path, "/root");
  ASSERT_EQ(top.types.size(), 6u);
  EXPECT_EQ(top.types[0], (std::pair<std::string, uint64_t>{"", 1000}));
  EXPECT_EQ(top.types[1].first, "bin");
  EXPECT_EQ(top.types[2], (std::pair<std::string, uint64_t>{"h", 170}));
  EXPECT_EQ(top.types[5], (std::pair<std::string, uint64_t>{"e", 140}));
  EXPECT_EQ(top.files, 22u);
  EXPECT_EQ(top.folders, 14u);

  uint32_t s = test::id_named(t, "subs");
  test::mark_removed(t, test::id_named(t, "s11"));
  test::finalize_tree(t);
  FolderSummary sub = ai_folder_summary(t, s);
  EXPECT_EQ(sub.subfolders, (std::vector<std::string>{"s10", "s9", "s8", "s7", "s6", "s5", "s4", "s3"}));

  FolderSummary f = ai_folder_summary(t, test::id_named(t, "noext"));
  EXPECT_EQ(f.path, "/root/noext");
  EXPECT_EQ(f.size_bytes, 1000u);
  EXPECT_TRUE(f.types.empty());
  EXPECT_TRUE(f.subfolders.empty());
}

TEST(AiExplainPrompt, Golden) {
  FolderSummary a{"/home/me/.cache/x", 2048, 3, 1, {{"bin", 2000}, {"", 48}}, {"sub"}};
  FolderSummary b{"/tmp/\"q\"\\", 0, 0, 0, {}, {}};
  EXPECT_EQ(
      ai_explain_prompt({a, b}),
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
      "\n"
      "[\n"
      "  {\n"
      "    \"path\": \"/home/me/.cache/x\",\n"
      "    \"sizeBytes\": 2048,\n"
      "    \"files\": 3,\n"
      "    \"folders\": 1,\n"
      "    \"types\": [\n"
      "      [\n"
      "        \"bin\",\n"
      "        2000\n"
      "      ],\n"
      "      [\n"
      "        \"\",\n"
      "        48\n"
      "      ]\n"
      "    ],\n"
      "    \"subfolders\": [\n"
      "      \"sub\"\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"path\": \"/tmp/\\\"q\\\"\\\\\",\n"
      "    \"sizeBytes\": 0,\n"
      "    \"files\": 0,\n"
      "    \"folders\": 0,\n"
      "    \"types\": [],\n"
      "    \"subfolders\": []\n"
      "  }\n"
      "]\n");
}

}  // namespace
}  // namespace kv
