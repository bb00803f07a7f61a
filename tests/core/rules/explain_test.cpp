/*
 * Checks how a node of a built tree is explained, first against the shipped entry table and
 * cleanup rules, then against one hand-made rule. The explain helper resolves a path to a node id
 * and passes both tables to explain_node. The tests check which ancestor matched, whether the node
 * lies inside it, the risk and the texts. The last test also pins the exact pretty and compact
 * JSON forms of an Explanation.
 */
#include "core/rules/explain.h"

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// A failed lookup is reported, but node 0 (the root) is still explained so the caller's checks
// still run.
std::optional<Explanation> explain(const Tree& t, std::string_view path) {
  auto id = find_path(t, path);
  EXPECT_TRUE(id) << path;
  return explain_node(t, id.value_or(0), explain_entries(), cleanup_rules());
}

TEST(Explain, TableEntriesRulesAndAncestors) {
  Tree t = test::build_tree(
      dir("/mnt/win",
          {dir("Windows", {dir("Temp", {file("a.log", 5)}), dir("System32")}),
           dir("Backup", {dir("Windows")}), dir("AMD"),
           dir("Users",
               {dir("me",
                    {dir("AppData",
                         {dir("Local",
                              {dir("Google",
                                   {dir("Chrome", {dir("User Data", {dir("Default", {dir("Cache")})})})})})}),
                     dir("MyDownloads"), dir("downloads"),
                     dir("proj", {file("package.json", 1), file("yarn.lock", 1),
                                  dir("node_modules", {dir("dep", {file("i.js", 3)})})}),
                     dir("repo", {dir(".git", {dir("objects")})}), dir("tool", {file("ext4.vhdx", 1)})})})}));
  // matched names the Temp folder, not the file, and inside is true because the file sits below
  // it. The rule source leaves evidence empty here.
  auto temp_file = explain(t, "/mnt/win/Windows/Temp/a.log");
  ASSERT_TRUE(temp_file);
  EXPECT_EQ(temp_file->title, "Windows 暫存資料夾");
  EXPECT_EQ(temp_file->risk, Level::Safe);
  EXPECT_EQ(temp_file->matched, "/mnt/win/Windows/Temp");
  EXPECT_TRUE(temp_file->inside);
  EXPECT_EQ(temp_file->source, "rule");
  EXPECT_TRUE(temp_file->evidence.empty());

  // System32 has no entry of its own and is explained through its parent folder.
  EXPECT_EQ(explain(t, "/mnt/win/Windows/System32")->matched,
            "/mnt/win/Windows");  // windows-dir on the parent
  // A folder of that name deeper in the tree is also explained, so this entry does not need the
  // drive's top level.
  EXPECT_EQ(explain(t, "/mnt/win/Backup/Windows")->title, "Windows 系統資料夾");
  EXPECT_FALSE(explain(t, "/mnt/win/AMD"));  // "c:\\amd" needs a "c:" component
  // The cache folder is itself the match, so inside is false.
  auto cache = explain(t, "/mnt/win/Users/me/AppData/Local/Google/Chrome/User Data/Default/Cache");
  EXPECT_EQ(cache->title, "瀏覽器快取");
  EXPECT_FALSE(cache->inside);
  // One level up, the profile folder gets another entry, matched on an ancestor, so inside is
  // true.
  auto profile = explain(t, "/mnt/win/Users/me/AppData/Local/Google/Chrome/User Data/Default");
  EXPECT_EQ(profile->title, "Chrome 瀏覽器資料");
  EXPECT_TRUE(profile->inside);
  EXPECT_EQ(explain(t, "/mnt/win/Users/me/downloads")->title, "下載資料夾");
  // A name that merely contains the matched word does not match; the component must match as a
  // whole.
  EXPECT_FALSE(explain(t, "/mnt/win/Users/me/MyDownloads"));

  // A file deep in the node_modules of a project with package.json and a lockfile is explained by
  // that node_modules folder, and this rule fills evidence.
  auto nm = explain(t, "/mnt/win/Users/me/proj/node_modules/dep/i.js");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->title, "網頁專案下載的套件（node_modules）");
  EXPECT_EQ(nm->delete_, "可以刪。");
  EXPECT_EQ(nm->after, "需要時程式會自己重建或重新下載，只是第一次會比較慢。");
  EXPECT_EQ(nm->matched, "/mnt/win/Users/me/proj/node_modules");
  EXPECT_FALSE(nm->evidence.empty());
  auto git = explain(t, "/mnt/win/Users/me/repo/.git");
  EXPECT_EQ(git->risk, Level::Keep);
  EXPECT_EQ(git->delete_, "不建議刪。");
  EXPECT_EQ(git->after, "可能讓程式出錯或資料遺失。");
  EXPECT_FALSE(explain(t, "/mnt/win/Users/me/tool/ext4.vhdx"));  // files never match a rule here
  // The scan root itself has no explanation.
  EXPECT_FALSE(explain(t, "/mnt/win"));
}

TEST(Explain, RuleForDirKeepsOutOfInstalledPrograms) {
  Tree t = test::build_tree(dir(
      "/home/me", {dir(".vscode", {dir("extensions", {dir("x", {file("package.json", 1), file("yarn.lock", 1),
                                                                dir("node_modules")})})}),
                   dir("p", {file("package.json", 1), file("yarn.lock", 1),
                             dir("node_modules", {dir("node_modules")})})}));
  // A node_modules under an installed extensions folder gets no rule, while one in a plain project
  // gets node-modules.
  EXPECT_FALSE(rule_for_dir(t, *find_path(t, "/home/me/.vscode/extensions/x/node_modules"), cleanup_rules()));
  auto outer = rule_for_dir(t, *find_path(t, "/home/me/p/node_modules"), cleanup_rules());
  ASSERT_TRUE(outer);
  EXPECT_EQ(cleanup_rules()[*outer].id, "node-modules");
  // A node_modules nested in another gets no rule of its own, and a file never gets one.
  EXPECT_FALSE(rule_for_dir(t, *find_path(t, "/home/me/p/node_modules/node_modules"), cleanup_rules()));
  EXPECT_FALSE(rule_for_dir(t, *find_path(t, "/home/me/p/package.json"), cleanup_rules()));
}

TEST(Explain, NoDeleteTextAndThePrettyForm) {
  // A one-rule table. Its lowercase name "disks" still matches the folder "Disks", which is node 1
  // under root 0.
  std::vector<Rule> rules(1);
  rules[0].id = "vd";
  rules[0].title = "T";
  rules[0].kind = Kind::Dir;
  rules[0].names = {"disks"};
  rules[0].no_delete = true;
  // Risky comes out as "keep" in the serialized forms below.
  rules[0].risk = Risk::Risky;
  rules[0].explain = "E";
  Tree t = test::build_tree(dir("/r", {dir("Disks")}));
  // no_delete replaces the usual delete text with a fixed one, while after gets the same text the
  // .git case gets.
  auto e = explain_node(t, 1, {}, rules);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->delete_, "這裡只說明，請用該程式自己的設定或清理功能。");
  EXPECT_EQ(e->after, "可能讓程式出錯或資料遺失。");
  e->evidence = "say \"hi\"\n";
  std::string out;
  // With indent 4 the fields sit at 6 spaces and the closing brace at 4, while the opening brace
  // is written with no indent.
  explanation_ser(out, *e, 4);
  EXPECT_EQ(out,
            "{\n"
            "      \"source\": \"rule\",\n"
            "      \"title\": \"T\",\n"
            "      \"purpose\": \"E\",\n"
            "      \"delete\": \"這裡只說明，請用該程式自己的設定或清理功能。\",\n"
            "      \"after\": \"可能讓程式出錯或資料遺失。\",\n"
            "      \"risk\": \"keep\",\n"
            "      \"matched\": \"/r/Disks\",\n"
            "      \"inside\": false,\n"
            "      \"evidence\": \"say \\\"hi\\\"\\n\"\n"
            "    }");
  // The compact form keeps the same keys in the same order, with the same escaping of quotes and
  // the newline.
  EXPECT_EQ(
      explanation_json(*e),
      R"({"source":"rule","title":"T","purpose":"E","delete":"這裡只說明，請用該程式自己的設定或清理功能。","after":"可能讓程式出錯或資料遺失。","risk":"keep","matched":"/r/Disks","inside":false,"evidence":"say \"hi\"\n"})");
}

}  // namespace
}  // namespace kv
