// hidden_space_report on hand-built trees with given volume facts, and volume_mft_bytes on a real image.
#include "core/views/hidden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "fixtures/ntfs_image.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// Builds a drive root at /mnt/win whose file bytes sum to 1780 (home/big 1000, hiberfil 300,
// pagefile 400, WinSxS/x 50, $Recycle.Bin/gone 30), or 1480 without hiberfil; the three empty
// folders named in the loop below become unreadable.
Tree drive_tree(bool hiberfil = true) {
  std::vector<test::Spec> kids = {dir("System Volume Information"),
                                  dir("home", {file("big", 1000)}),
                                  dir("denied1"),
                                  dir("denied2"),
                                  file("pagefile.sys", 400),
                                  dir("Windows", {dir("WinSxS", {file("x", 50)})}),
                                  dir("$Recycle.Bin", {file("gone", 30)})};
  // Inserted at index 1, right after System Volume Information, so only the hiberfil row differs
  // between the two drive variants.
  if (hiberfil) kids.insert(kids.begin() + 1, file("hiberfil.sys", 300));
  Tree t = test::build_tree(dir("/mnt/win", kids));
  for (const char* n : {"System Volume Information", "denied1", "denied2"})
    t.nodes[test::id_named(t, n)].flags |= FLAG_DENIED;
  for (auto& n : t.nodes) n.alloc = 0;  // logical sizes stand in
  return t;
}

// Collects row keys in report order, so a test checks both which rows exist and their order.
std::vector<std::string> keys(const HiddenReport& r) {
  std::vector<std::string> out;
  for (const auto& it : r.items) out.push_back(it.key);
  return out;
}

TEST(HiddenReport, NtfsNotElevatedListsItemsInTableOrder) {
  const Tree t = drive_tree();
  // Used is 5000 and the fourth field, the file-system metadata size, is nullopt; with a double
  // count of 0 the gap is 5000 − 1780 = 3220.
  HiddenInputs in{"/mnt/win", 5000, 0, std::nullopt, true, {}, 0};
  auto r = hidden_space_report(t, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"restore", "denied", "fs", "hiberfil", "pagefile", "winsxs",
                                                "recycle"}));
  EXPECT_EQ(r->scanned, 1000u + 300 + 400 + 50 + 30);
  EXPECT_EQ(r->gap, 5000 - 1780);
  // Nothing is taken off the gap here; in the next test only the fs row's known 200 bytes are.
  EXPECT_EQ(r->unexplained, r->gap);
  const HiddenItem& fs = r->items[2];
  EXPECT_EQ(fs.size, std::nullopt);
  EXPECT_TRUE(fs.needs_admin);
  EXPECT_EQ(fs.explain, "NTFS 用來記錄每個檔案在哪裡的資料（$MFT 等），不會出現在任何資料夾裡。");
  // The unreadable restore folder is only the restore item.
  EXPECT_EQ(r->items[0].id, test::id_named(t, "System Volume Information"));
  // The two denied folders other than the restore folder form one row, which points at the first
  // of them.
  EXPECT_EQ(r->items[1].count, 2u);
  EXPECT_EQ(r->items[1].id, test::id_named(t, "denied1"));
  // The WinSxS row offers cleanmgr and takes the 50 bytes of its folder.
  EXPECT_EQ(r->items[5].action, "cleanmgr");
  EXPECT_EQ(r->items[5].size, 50u);
  // An empty trash whose folder is scanned: present, 0 bytes, never the folder's own size.
  EXPECT_EQ(r->items[6].size, 0u);
  EXPECT_EQ(r->items[6].id, test::id_named(t, "$Recycle.Bin"));
  EXPECT_EQ(r->items[6].title, "垃圾桶");

  // ordered_json keeps keys in document order, so these checks fix the field order of the written
  // JSON as well as its content.
  const auto j = nlohmann::ordered_json::parse(hidden_space_json(r));
  std::vector<std::string> top, item;
  for (auto& [k, v] : j.items()) top.push_back(k);
  for (auto& [k, v] : j["items"][0].items()) item.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"drive", "used", "scanned", "gap", "doubleCounted", "items",
                                           "unexplained"}));
  EXPECT_EQ(item, (std::vector<std::string>{"key", "title", "explain", "size", "inScan", "action",
                                            "needsAdmin", "id", "count"}));
  // A row without an action is written as an empty string, and an unknown size as JSON null.
  EXPECT_EQ(j["items"][1]["action"], "");
  EXPECT_EQ(j["items"][2]["size"], nullptr);
}

TEST(HiddenReport, ReserveLinksNegativeGapAndMissingRows) {
  const Tree t = drive_tree(false);
  // No hiberfil, used 1000, metadata size 200 and a double count of 700: gap = 1000 + 700 − 1480 =
  // 220, unexplained = 220 − 200 = 20.
  HiddenInputs in{"/mnt/win", 1000, std::nullopt, 200, false, {}, 700};
  auto r = hidden_space_report(t, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r),
            (std::vector<std::string>{"restore", "denied", "fs", "pagefile", "winsxs", "links", "recycle"}));
  EXPECT_EQ(r->items[2].size, 200u);
  // A known metadata size needs no admin rights, and with the fifth field false the Linux
  // explanation is chosen.
  EXPECT_FALSE(r->items[2].needs_admin);
  EXPECT_EQ(r->items[2].explain.rfind("Linux 的檔案系統（例如 ext4）", 0), 0u);
  EXPECT_EQ(r->items[5].size, 700u);
  EXPECT_EQ(r->gap, 1000 + 700 - 1480);
  EXPECT_EQ(r->unexplained, r->gap - 200);
  // Scanned above used: written negative.
  in.used = 0;  // a timed-out volume
  // With used and the double count both 0, the gap is 0 + 0 − 1480 = −1480, kept signed through to
  // the JSON.
  in.double_count = 0;
  r = hidden_space_report(t, in);
  EXPECT_EQ(r->gap, -1480);
  EXPECT_NE(hidden_space_json(r).find("\"gap\":-1480"), std::string::npos);
  EXPECT_EQ(keys(*r).size(), 6u);  // no links item for a zero estimate
}

TEST(HiddenReport, NoReportBelowTheDriveOrForAnotherRoot) {
  const Tree t = drive_tree();
  // The drive "/mnt" is not the tree's root "/mnt/win", so no report is made; an absent report
  // serialises as the JSON literal null.
  EXPECT_FALSE(hidden_space_report(t, HiddenInputs{"/mnt", 1, 0, 0, false, {}, 0}));
  EXPECT_EQ(hidden_space_json(std::nullopt), "null");
  // The home trash counts as the recycle folder when it lies on the volume.
  Tree home = test::build_tree(dir("/", {dir("root", {dir(".local", {dir("share", {dir("Trash")})})})}));
  // The sixth field lists trash paths; /root/.local/share/Trash exists in this tree, so it becomes
  // the last row.
  auto r = hidden_space_report(home, HiddenInputs{"/", 10, 0, 0, false, {"/root/.local/share/Trash"}, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->items.back().key, "recycle");
  EXPECT_EQ(r->items.back().id, test::id_named(home, "Trash"));
}

// The first "Initialized size" ntfsinfo prints for record 0 is its unnamed $DATA's.
std::optional<uint64_t> ntfsinfo_initialized(const std::string& image) {
  // The image path is wrapped in single quotes for the shell and stderr is discarded, so a missing
  // tool just yields no lines.
  const std::string cmd = "ntfsinfo -i 0 '" + image + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::optional<uint64_t> out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    const char* at = std::strstr(line, "Initialized size:");
    // The !out test keeps only the first match; strtoull skips the spaces after the label.
    if (at && !out) out = std::strtoull(at + std::strlen("Initialized size:"), nullptr, 10);
  }
  ::pclose(p);
  // nullopt when popen fails or no line carries the label.
  return out;
}

// Compares volume_mft_bytes with ntfsinfo on a shared NTFS image, skipping when the image or the
// tool is unavailable; a directory such as /proc gives nullopt.
TEST(VolumeMftBytes, MatchesTheImagesInitializedSize) {
  std::string why;
  auto img = test::shared_ntfs_image(&why);
  if (!img) GTEST_SKIP() << why;
  const auto want = ntfsinfo_initialized(img->image);
  if (!want) GTEST_SKIP() << "ntfsinfo is not available";
  EXPECT_EQ(volume_mft_bytes(img->image), want);
  EXPECT_EQ(volume_mft_bytes("/proc"), std::nullopt);
}

}  // namespace
}  // namespace kv
