/*
 * Tests rules_match, which walks a Tree from a start node against a rule table and returns
 * per-rule groups of claimed node ids, sorted by bytes from largest to smallest. Each test builds
 * a fixture tree with test::build_tree and compares the names gathered by claimed(), with some
 * direct checks on group ids, byte totals and paths. It also covers the helpers the rules depend
 * on: glob_match, path_pattern_parse with its ~ and %temp% forms, path_pattern_match and
 * node_leaf_name. Tests that change HOME or TMPDIR hold an EnvVar for the whole scope in which
 * patterns are parsed, so parsing sees the fixture values.
 */
#include "core/rules/match.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "fixtures/env_var.h"
#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// A fixed "now" in epoch seconds, so age conditions give the same result whenever the tests run;
// file times are written as kNow minus whole days.
constexpr uint64_t kNow = 1'700'000'000;
constexpr uint32_t kDay = 86400;
// Used to place a file just below, at, or above a one-mebibyte size bound.
constexpr uint64_t MiB = 1024 * 1024;

// Rule id -> names of the nodes it claimed, largest first.
std::map<std::string, std::vector<std::string>> claimed(const Tree& t, uint32_t start = 0,
                                                        uint64_t now = kNow,
                                                        std::function<bool(uint32_t)> skip = {}) {
  // Keyed by rule id and not by rule index, so expectations read by name. Each group's g.rule
  // indexes into cleanup_rules(). The same table is passed to rules_match, so the index and the
  // table always agree.
  std::map<std::string, std::vector<std::string>> out;
  // Start defaults to node 0, the tree root. The skip predicate is passed through unchanged, so
  // the callers below can test skipped ids.
  for (const RuleGroup& g : rules_match(t, start, cleanup_rules(), now, skip))
    for (uint32_t id : g.ids) out[cleanup_rules()[g.rule].id].push_back(std::string(node_name_bytes(t, id)));
  return out;
}

using Claims = std::map<std::string, std::vector<std::string>>;

// A claimed folder is not entered, so the nested node_modules under site/node_modules/dep is never
// claimed on its own, even though package.json and a lock file sit beside it.
TEST(RuleMatch, ProjectCachesAreClaimedOnceAndNotEntered) {
  Tree t = test::build_tree(dir(
      "/home/me/work",
      {dir("site", {file("package.json", 1), file("yarn.lock", 1),
                    dir("node_modules", {dir("dep", {file("package.json", 1), file("package-lock.json", 1),
                                                     dir("node_modules", {file("x.js", 5)})}),
                                         file("big.js", 100)})}),
       dir("loose", {file("package.json", 1),
                     dir("node_modules", {dir("inner", {file("package.json", 1), file("yarn.lock", 1),
                                                        dir("node_modules", {file("y.js", 3)})})})}),
       dir("game", {dir("Assets"), dir("ProjectSettings"), dir("Temp", {file("t.bin", 7)}),
                    dir("__pycache__", {file("a.pyc", 2)})}),
       dir("rust", {file("Cargo.toml", 1), dir("target", {file("o", 9)})}),
       dir("repo", {dir(".git", {dir("objects", {file("pack", 50)})}), dir(".venv", {file("pyvenv.cfg", 1)}),
                    dir("venv", {file("other", 1)})})}));
  // In this tree the plain "venv" folder is not claimed, while ".venv" with pyvenv.cfg is. "Temp"
  // is claimed because "Assets" and "ProjectSettings" sit beside it.
  const Claims got = claimed(t);
  EXPECT_EQ(got.at("node-modules"), std::vector<std::string>{"node_modules"});
  EXPECT_EQ(got.at("node-modules").size(), 1u);  // "loose" has no lock file: refused, nested ones too
  EXPECT_EQ(got.at("unity"), std::vector<std::string>{"Temp"});
  EXPECT_EQ(got.at("pycache"), std::vector<std::string>{"__pycache__"});
  EXPECT_EQ(got.at("rust-target"), std::vector<std::string>{"target"});
  EXPECT_EQ(got.at("git-history"), std::vector<std::string>{".git"});
  EXPECT_EQ(got.at("python-venv"), std::vector<std::string>{".venv"});
  const auto groups = rules_match(t, 0, cleanup_rules(), kNow, {});
  // Groups must arrive with bytes in non-increasing order, whatever the rule order in the table.
  for (size_t i = 1; i < groups.size(); ++i) EXPECT_GE(groups[i - 1].bytes, groups[i].bytes);
  // Dereferenced without a check, because the fixture above guarantees that the path exists.
  const uint32_t site_nm = *find_path(t, "/home/me/work/site/node_modules");
  for (const RuleGroup& g : groups)
    if (cleanup_rules()[g.rule].id == "node-modules") {
      EXPECT_EQ(g.ids, std::vector<uint32_t>{site_nm});
      // The group's byte total equals the recorded size of its single claimed node, so the
      // contents below that node are not counted a second time.
      EXPECT_EQ(g.bytes, t.nodes[site_nm].size);
    }
}

// Only the __pycache__ under the home folder's site-packages is claimed. The copies under /opt and
// /etc, the project inside /usr/lib, the extension under the editor's folder, and the large logs
// in /usr and /etc are all refused.
TEST(RuleMatch, InstalledProgramsAndSitePackages) {
  Tree t = test::build_tree(dir(
      "/",
      {dir("home",
           {dir("me", {dir(".vscode",
                           {dir("extensions", {dir("ext", {file("package.json", 1), file("yarn.lock", 1),
                                                           dir("node_modules", {file("a", 1)})})})}),
                       dir("py",
                           {dir("lib", {dir("site-packages", {dir("__pycache__", {file("c", 1)}),
                                                              dir(".pytest_cache", {file("d", 1)})})})})})}),
       dir("opt", {dir("py", {dir("site-packages", {dir("__pycache__", {file("e", 1)})})})}),
       dir("usr",
           {dir("lib", {dir("proj", {file("package.json", 1), file("yarn.lock", 1),
                                     dir("node_modules", {file("f", 1)}), file("big.log", 2 * MiB)})})}),
       dir("etc", {file("huge.log", 5 * MiB), dir("__pycache__", {file("g", 1)})})}));
  const Claims got = claimed(t);
  EXPECT_EQ(got, (Claims{{"pycache", {"__pycache__"}}}));
  const auto groups = rules_match(t, 0, cleanup_rules(), kNow, {});
  // Exactly one group with one id is expected, so indexing groups[0].ids[0] below is valid.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(node_path(t, groups[0].ids[0]), "/home/me/py/lib/site-packages/__pycache__");
}

// setup.exe is 30 days old and deep.exe is 40 days old, and both are claimed. new.msi is one day
// old and is not. deep.exe sits in "sub", which shows that `under` also covers nested folders
// below the named one.
TEST(RuleMatch, UnderAgeSizeAndGlobConditions) {
  Tree t = test::build_tree(
      dir("/home/me",
          {dir("Downloads", {file("setup.exe", 10, kNow - 30 * kDay), file("new.msi", 11, kNow - kDay),
                             dir("sub", {file("deep.exe", 12, kNow - 40 * kDay)})}),
           dir("logs", {file("small.log", MiB - 1), file("exact.log", MiB), file("noext", 5),
                        file("thumbcache_1280.db", 6), file("ext4.vhdx", 7)})}));
  const Claims got = claimed(t);
  EXPECT_EQ(got.at("old-installers"), (std::vector<std::string>{"deep.exe", "setup.exe"}));
  // small.log is MiB - 1 bytes and is refused, while exact.log is exactly MiB bytes and is
  // accepted, so the size bound is inclusive. noext matches no rule.
  EXPECT_EQ(got.at("logs"), std::vector<std::string>{"exact.log"});
  EXPECT_EQ(got.at("virtual-disks"), std::vector<std::string>{"ext4.vhdx"});
  EXPECT_FALSE(got.contains("thumbnail-cache"));  // not in the explorer folder
  // The start node's own name does not count for `under`.
  const uint32_t downloads = test::id_named(t, "Downloads");
  // Starting at Downloads gives no claims at all: the installers lose their `under` match, and the
  // logs folder is outside this subtree.
  EXPECT_EQ(claimed(t, downloads), (Claims{}));
  // With the time at 0 nothing is old enough.
  EXPECT_FALSE(claimed(t, 0, 0).contains("old-installers"));
}

// Two identical projects. In "a" the package.json is marked removed, so a/node_modules loses its
// evidence. In "b" only the lock file is skipped, and it still counts as evidence.
TEST(RuleMatch, RemovedNodesAreNoEvidenceAndSkippedOnesStillAre) {
  Tree t = test::build_tree(
      dir("/p",
          {dir("a", {file("package.json", 1), file("yarn.lock", 1), dir("node_modules", {file("x", 4)})}),
           dir("b", {file("package.json", 1), file("yarn.lock", 1), dir("node_modules", {file("y", 4)})})}));
  const uint32_t a_pkg = *find_path(t, "/p/a/package.json");
  const uint32_t b_lock = *find_path(t, "/p/b/yarn.lock");
  test::mark_removed(t, a_pkg);
  const Claims got = claimed(t, 0, kNow, [&](uint32_t id) { return id == b_lock; });
  ASSERT_TRUE(got.contains("node-modules"));
  EXPECT_EQ(got.at("node-modules").size(), 1u);
  const auto groups = rules_match(t, 0, cleanup_rules(), kNow, [&](uint32_t id) { return id == b_lock; });
  // groups[0] is indexed directly because the check just above proved there is exactly one group.
  EXPECT_EQ(node_path(t, groups[0].ids[0]), "/p/b/node_modules");
  // A skipped folder is neither matched nor entered.
  const uint32_t b = *find_path(t, "/p/b");
  EXPECT_EQ(claimed(t, 0, kNow, [&](uint32_t id) { return id == b; }), (Claims{}));
  // A start id one past the last node gives an empty result instead of reading out of range.
  EXPECT_TRUE(rules_match(t, t.size(), cleanup_rules(), kNow, {}).empty());
}

TEST(RuleMatch, LinuxCachesInTheHomeFolder) {
  // HOME points at a fresh temporary folder, so ~ patterns resolve inside the fixture tree built
  // at that same root.
  test::TempDir home;
  test::EnvVar h("HOME", home.str());
  const std::string root = home.str();
  Tree t = test::build_tree(
      dir(root, {dir(".cache", {dir("thumbnails", {dir("normal", {file("a1.png", 30), file("note.txt", 1)})}),
                                dir("pip", {file("wheel", 40)}),
                                dir("google-chrome", {dir("Default", {dir("Cache", {file("c", 9)})})})}),
                 dir(".npm", {dir("_cacache", {file("blob", 50)})}),
                 dir("elsewhere", {dir(".cache", {dir("pip", {file("w", 1)})})})}));
  // note.txt in the thumbnail folder is not claimed, and neither is elsewhere/.cache/pip, because
  // the ~ patterns are anchored at HOME itself. The global caches are listed _cacache (50 bytes)
  // before pip (40 bytes).
  const Claims got = claimed(t);
  EXPECT_EQ(got.at("thumbnail-cache"), std::vector<std::string>{"a1.png"});
  EXPECT_EQ(got.at("dev-global-caches"), (std::vector<std::string>{"_cacache", "pip"}));
  EXPECT_EQ(got.at("browser-cache"), std::vector<std::string>{"Cache"});
}

TEST(RuleMatch, TheTemporaryFolderIsTheUsersOwnPrivateOneOnly) {
  test::TempDir base;
  test::TempDir fake_home;
  test::EnvVar h("HOME", fake_home.str());
  // Mode 0700 gives an owner-only folder, and that is the only case %temp% accepts. "shared" gets
  // the world-writable sticky mode 01777 and is refused.
  const std::filesystem::path mine = base.path() / "mytmp";
  std::filesystem::create_directory(mine);
  ::chmod(mine.c_str(), 0700);
  const std::string shared = (base.path() / "shared").string();
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);

  // TMPDIR values are refused when empty, relative, "/", "/tmp", the home folder, or the shared
  // folder. The owner-only folder is accepted with or without a trailing slash.
  const std::pair<std::string, bool> cases[] = {
      {"", false},     {"/tmp", false},    {"/", false},          {fake_home.str(), false},
      {shared, false}, {"rel/tmp", false}, {mine.string(), true}, {mine.string() + "/", true},
  };
  for (const auto& [value, want] : cases) {
    test::EnvVar v("TMPDIR", value);
    auto p = path_pattern_parse("%temp%");
    EXPECT_EQ(p.has_value(), want) << value;
    if (p) {
      EXPECT_EQ(p->type, PathPattern::Type::Absolute);
      // The parsed text is the lower-cased folder path with no trailing slash, even when TMPDIR
      // had one.
      EXPECT_EQ(p->text, to_lower(mine.string()));
    }
  }
  // A name with no closing percent sign is not a valid placeholder and is refused.
  EXPECT_FALSE(path_pattern_parse("%temp"));

  test::EnvVar v("TMPDIR", mine.string());
  Tree t = test::build_tree(
      dir(base.str(), {dir("mytmp", {file("old.bin", 20, kNow - 8 * kDay), file("new.bin", 30, kNow - kDay),
                                     dir("olddir", {file("deep.bin", 5, kNow - 9 * kDay)})})}));
  // Only items at least seven days old inside the temp folder are claimed: old.bin at 8 days and
  // olddir at 9 days. new.bin at one day is not. olddir is claimed whole, so deep.bin does not
  // appear on its own.
  EXPECT_EQ(claimed(t).at("windows-temp"), (std::vector<std::string>{"old.bin", "olddir"}));
}

TEST(RuleMatch, PatternsAndGlobs) {
  EXPECT_TRUE(glob_match("thumbcache_*.db", "thumbcache_1280.db"));
  EXPECT_FALSE(glob_match("thumbcache_*.db", "thumbcache_1280.dbx"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyybzc"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  // Consecutive stars can match nothing, so "ab**" still matches "ab".
  EXPECT_TRUE(glob_match("ab**", "ab"));
  EXPECT_TRUE(glob_match("*", ""));

  // A pattern without ~ or %...% is matched as a path suffix. The "*" stands for exactly one
  // folder name, so the next check fails when no folder lies between "user data" and "cache".
  auto suffix = path_pattern_parse("appdata\\local\\google\\chrome\\user data\\*\\cache");
  ASSERT_TRUE(suffix);
  EXPECT_TRUE(
      path_pattern_match(*suffix, "/mnt/win/users/me/appdata/local/google/chrome/user data/default/cache"));
  EXPECT_FALSE(path_pattern_match(*suffix, "/x/appdata/local/google/chrome/user data/cache"));
  // An empty pattern parses and matches any path.
  auto empty = path_pattern_parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(path_pattern_match(*empty, "/anything"));
  {
    test::EnvVar home("HOME", "/home/me");
    // A ~ pattern must match the whole path from HOME. It fails when HOME appears later in the
    // path, and it fails when more components follow the pattern.
    auto anchored = path_pattern_parse("~\\.cache\\pip");
    ASSERT_TRUE(anchored);
    EXPECT_TRUE(path_pattern_match(*anchored, "/home/me/.cache/pip"));
    EXPECT_FALSE(path_pattern_match(*anchored, "/home/other/home/me/.cache/pip"));
    EXPECT_FALSE(path_pattern_match(*anchored, "/home/me/.cache/pip/x"));
  }
  {
    test::EnvVar home("HOME", "/var/lib/svc");
    EXPECT_FALSE(path_pattern_parse("~\\.cache\\pip"));  // a service's home inside a system folder
  }
  // node_leaf_name lower-cases the name, and the root node's leaf name is empty.
  Tree root = test::build_tree(dir("/", {dir("Data")}));
  EXPECT_EQ(node_leaf_name(root, 0), "");
  EXPECT_EQ(node_leaf_name(root, 1), "data");
}

// Sixty-five rules that differ only by id are all of one kind. rules_match must abort with this
// message before it walks the tree.
TEST(RuleMatchDeathTest, MoreThan64RulesOfOneKindStopBeforeAnyWork) {
  std::vector<Rule> many(65);
  for (size_t i = 0; i < many.size(); ++i) many[i].id = "r" + std::to_string(i);
  Tree t = test::build_tree(dir("/x", {dir("a")}));
  EXPECT_DEATH(rules_match(t, 0, many, kNow, {}), "more than 64 rules");
}

}  // namespace
}  // namespace kv
