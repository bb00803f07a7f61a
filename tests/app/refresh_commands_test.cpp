// refresh_folder and the exclusion commands on real folders: a fresh walk grafted into the loaded
// scan, the refusals, and exclude.json changed under one lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/exclude.h"
#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/edit.h"
#include "core/model/tree.h"
#include "core/scan/exclude.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RefreshCommands : public ::testing::Test {
 protected:
  // Each test gets root/a/one.txt (100 bytes), root/b/two.txt (30 bytes) and root/top.txt (7
  // bytes), so a loaded root holds 3 files and 137 bytes. Stored exclusion rules live under data.
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    register_all_commands(router);
    test::write_text(disk / "root/a/one.txt", std::string(100, 'x'));
    test::write_text(disk / "root/b/two.txt", std::string(30, 'y'));
    test::write_text(disk / "root/top.txt", std::string(7, 'z'));
  }

  std::string root() const { return disk / "root"; }

  void load() {
    // Scans root with the stored exclusion rules applied and installs the result as the loaded
    // scan; scan keeps the shared state for the helpers below.
    auto fresh = scan_folder_with_rules(root());
    ASSERT_TRUE(fresh) << fresh.error();
    scan = fresh->shared;
    install_scan(state, {scan, take_scan_id(state)});
  }

  Reply call(std::string_view name, std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  // Looks up a path under the tree lock; a missing path fails the expectation and yields NO_NODE.
  uint32_t id_of(const std::string& path) {
    std::lock_guard l(scan->tree_lock);
    auto id = find_path(scan->tree, path);
    EXPECT_TRUE(id) << path;
    return id.value_or(NO_NODE);
  }
  // Copies under the lock, so a test compares values that command threads cannot change mid-read.
  Node node(uint32_t id) {
    std::lock_guard l(scan->tree_lock);
    return scan->tree.nodes.at(id);
  }
  Tree tree_copy() {
    std::lock_guard l(scan->tree_lock);
    return scan->tree;
  }
  // Reads the rules back from the data folder, where set_exclude_rules and unexclude save them.
  ExcludeRules stored() { return exclude_load(data.path()); }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  std::shared_ptr<ScanShared> scan;
};

// The test thread holds tree_lock while graft_refreshed runs on another thread, so the graft has
// to wait. After 60 ms the lock is released, the graft succeeds and its wait is logged. exchange
// moves the walked tree out and leaves the fresh scan an empty one.
TEST_F(RefreshCommands, TheGraftsLockWaitIsLogged) {
  load();
  const uint32_t a = id_of(root() + "/a");
  auto fresh = scan_folder_with_rules(root() + "/a");
  ASSERT_TRUE(fresh) << fresh.error();
  Tree tree = std::exchange(fresh->shared->tree, Tree{});
  std::string out;
  {
    test::StderrCapture capture;
    std::unique_lock held(scan->tree_lock);
    auto graft = std::async(std::launch::async, [&] {
      return graft_refreshed(*scan, a, std::move(tree), root() + "/a", Clock::now());
    });
    std::this_thread::sleep_for(60ms);
    held.unlock();
    EXPECT_TRUE(graft.get());
    out = capture.text();
  }
  EXPECT_NE(out.find("[ipc] refresh_folder waited"), std::string::npos) << out;
}

TEST_F(RefreshCommands, AFileAddedOnDiskAppearsWithTotalsRaisedToTheRoot) {
  load();
  uint32_t a = id_of(root() + "/a");
  Node before_root = node(0), before_a = node(a);
  uint64_t generation = tree_copy().generation;
  test::write_text(disk / "root/a/new.bin", std::string(50, 'n'));

  // a had one.txt, so with new.bin the reply is 2. The 50 bytes and one file are added to a and to
  // root.
  Reply r = call("refresh_folder", fmt::format(R"({{"id":{}}})", a));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, "2");
  EXPECT_EQ(node(a).files, 2u);
  EXPECT_EQ(node(a).size, before_a.size + 50);
  EXPECT_EQ(node(0).files, before_root.files + 1);
  EXPECT_EQ(node(0).size, before_root.size + 50);
  EXPECT_GT(tree_copy().generation, generation);
  EXPECT_TRUE(id_of(root() + "/a/new.bin") != NO_NODE);

  // Unchanged contents: the same count, and views still see a new generation.
  generation = tree_copy().generation;
  EXPECT_EQ(call("refresh_folder", fmt::format(R"({{"id":{}}})", a)).body, "2");
  EXPECT_GT(tree_copy().generation, generation);
  // The root walks the whole scan again.
  EXPECT_EQ(call("refresh_folder", R"({"id":0})").body, std::to_string(node(0).files));
  // Root now counts one.txt, two.txt, top.txt and new.bin, which makes 4.
  EXPECT_EQ(node(0).files, 4u);
}

TEST_F(RefreshCommands, RefusesWithoutScanForFilesAndUnknownIds) {
  EXPECT_EQ(call("refresh_folder", R"({"id":0})").body, "尚未掃描");
  load();
  uint32_t file = id_of(root() + "/top.txt");
  // An id equal to the node count is the first one past the end.
  uint32_t count = tree_copy().size();
  struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {fmt::format(R"({{"id":{}}})", file), "只能重新整理資料夾"},
      {fmt::format(R"({{"id":{}}})", count), fmt::format("節點 {} 不存在", count)},
  };
  for (const auto& c : cases) {
    Reply r = call("refresh_folder", c.body);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A negative id is an error reply too.
  EXPECT_EQ(call("refresh_folder", R"({"id":-1})").kind, Reply::Kind::Error);
}

TEST_F(RefreshCommands, AFolderGoneFromDiskIsAnErrorAndTheTreeStaysAsItWas) {
  load();
  uint32_t b = id_of(root() + "/b");
  Tree before = tree_copy();
  fs::remove_all(disk / "root/b");
  Reply r = call("refresh_folder", fmt::format(R"({{"id":{}}})", b));
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  // The text names the folder's full path and the OS error. Generation, node count and root size
  // must all be as before.
  EXPECT_EQ(r.body, "無法重新整理「" + root() + "/b」：No such file or directory (os error 2)");
  Tree after = tree_copy();
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.nodes[0].size, before.nodes[0].size);
}

TEST_F(RefreshCommands, TheWalkUsesTheExactNameBytes) {
  // A name that is not valid UTF-8: its display text differs from the bytes on disk.
  std::string odd = "caf\xe9";
  test::write_text(root() + "/" + odd + "/x.txt", "x");
  load();
  uint32_t id = id_of(root() + "/" + odd);
  test::write_text(root() + "/" + odd + "/y.txt", "yy");
  // Refresh finds x.txt and the later y.txt through the stored bytes, so it replies 2.
  Reply r = call("refresh_folder", fmt::format(R"({{"id":{}}})", id));
  EXPECT_EQ(r.body, "2");
}

TEST_F(RefreshCommands, AFolderRemovedDuringItsWalkIsNotGraftedBack) {
  test::write_text(disk / "root/b/c/three.txt", "3");
  load();
  uint32_t a = id_of(root() + "/a");
  uint32_t b = id_of(root() + "/b");
  uint32_t c = id_of(root() + "/b/c");
  test::write_text(disk / "root/a/more.txt", "more");
  test::write_text(disk / "root/b/c/more.txt", "more");
  // Both walks finish before the removals, so their trees are ready to graft into nodes that no
  // longer exist.
  auto fresh_a = scan_folder_with_rules(root() + "/a");
  auto fresh_c = scan_folder_with_rules(root() + "/b/c");
  ASSERT_TRUE(fresh_a && fresh_c);
  {
    // Deleted by the user while the walks ran: the folder itself, and the other one's parent.
    std::lock_guard l(scan->tree_lock);
    remove_node(scan->tree, a);
    remove_node(scan->tree, b);
  }
  Tree before = tree_copy();
  struct {
    uint32_t id;
    std::shared_ptr<ScanShared> fresh;
  } cases[] = {{a, fresh_a->shared}, {c, fresh_c->shared}};
  for (auto& k : cases) {
    // Grafting into the removed a, or into c whose parent b was removed, is refused with the
    // node-missing text and changes nothing.
    auto r = graft_refreshed(*scan, k.id, std::move(k.fresh->tree), "folder", Clock::now());
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(r.error(), fmt::format("節點 {} 不存在", k.id));
  }
  Tree after = tree_copy();
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.nodes[0].size, before.nodes[0].size);
  // Through the command the same removed folder is refused as well.
  EXPECT_EQ(call("refresh_folder", fmt::format(R"({{"id":{}}})", a)).body, fmt::format("節點 {} 不存在", a));
}

TEST_F(RefreshCommands, ExcludeRulesWithoutAFileAreEmptyWithTheSixPresets) {
  Reply r = call("exclude_rules", "{}");
  ASSERT_EQ(r.kind, Reply::Kind::Json);
  // Without stored rules there are three empty lists, in the order names, paths, globs, placed
  // before the common presets in the text.
  EXPECT_EQ(r.body.substr(0, r.body.find(",\"common\"")), R"({"rules":{"names":[],"paths":[],"globs":[]})");
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j["common"].size(), 6u);
  // Each preset is a pair of label and name; the sixth name is lower case.
  EXPECT_EQ(j["common"][0], nlohmann::json::array({"node_modules（JavaScript 套件）", "node_modules"}));
  EXPECT_EQ(j["common"][5][1], "system volume information");
}

TEST_F(RefreshCommands, SetExcludeRulesTakesBothFormsAsGiven) {
  struct {
    const char* body;
    ExcludeRules saved;
  } cases[] = {
      {R"({"rules":{}})", {}},
      {R"({"rules":{"names":["B"," b ","B"]}})", {{"B", " b ", "B"}, {}, {}}},
      {R"({"rules":{"names":["n"],"paths":["/p"],"globs":["/g/*"],"other":5}})", {{"n"}, {"/p"}, {"/g/*"}}},
      {R"({"rules":[]})", {}},
      {R"({"rules":[["n"],["/p"]]})", {{"n"}, {"/p"}, {}}},
      {R"({"rules":[["n"],["/p"],["/g?"]]})", {{"n"}, {"/p"}, {"/g?"}}},
  };
  for (const auto& c : cases) {
    Reply r = call("set_exclude_rules", c.body);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << c.body << " " << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(stored(), c.saved) << c.body;
    EXPECT_EQ(nlohmann::json::parse(call("exclude_rules", "{}").body)["rules"]["names"],
              nlohmann::json(c.saved.names));
  }
  // Refused: four lists, a non-string name, a bare string, null, a mixed array and a missing rules
  // key. The stored rules stay as they were after each.
  const char* refused[] = {
      R"({"rules":[[],[],[],[]]})", R"({"rules":{"names":[1]}})", R"({"rules":"n"})",
      R"({"rules":null})",          R"({"rules":[["a"],"b"]})",   R"({})",
  };
  ExcludeRules last = stored();
  for (const char* body : refused) {
    Reply r = call("set_exclude_rules", body);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << body;
    EXPECT_EQ(stored(), last) << body;
  }
}

TEST_F(RefreshCommands, AnExcludedFolderShowsEmptyAndUnexcludeTakesItBack) {
  test::write_text(disk / "root/a/Cache/blob.bin", std::string(500, 'c'));
  test::write_text(disk / "root/b/cache/other.bin", std::string(40, 'c'));
  // The name rule " CACHE " excludes both Cache and cache, so matching ignores spaces and case
  // even though the rule is stored as typed.
  ASSERT_EQ(call("set_exclude_rules", R"({"rules":{"names":[" CACHE "],"paths":["/elsewhere"]}})").body,
            "null");
  load();
  uint32_t cache = id_of(root() + "/a/Cache");
  uint32_t other = id_of(root() + "/b/cache");
  // An excluded folder shows size 0 and is listed in the excluded set.
  EXPECT_EQ(node(cache).size, 0u);
  EXPECT_TRUE(tree_copy().excluded.contains(cache));
  EXPECT_TRUE(tree_copy().excluded.contains(other));

  test::StderrCapture err;
  Reply r = call("unexclude", fmt::format(R"({{"id":{}}})", cache));
  std::string log = err.text();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  // unexclude replies 1, restores Cache's 500 bytes and drops the whole " CACHE " rule, although
  // it also covered b/cache, while /elsewhere stays.
  EXPECT_EQ(r.body, "1");
  EXPECT_EQ(node(cache).size, 500u);
  EXPECT_FALSE(tree_copy().excluded.contains(cache));
  EXPECT_EQ(stored(), (ExcludeRules{{}, {"/elsewhere"}, {}}));
  EXPECT_NE(log.find("[exclude] rule for " + root() + "/a/Cache removed"), std::string::npos) << log;

  // No rule left for it: nothing saved, no line, still refreshed.
  fs::remove(data / "exclude.json");
  test::StderrCapture err2;
  // With no rule file left, unexclude still replies 1, prints no [exclude] line and does not
  // create the file again.
  EXPECT_EQ(call("unexclude", fmt::format(R"({{"id":{}}})", cache)).body, "1");
  EXPECT_EQ(err2.text().find("[exclude]"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "exclude.json"));
}

TEST_F(RefreshCommands, UnexcludeRemovesAMatchingGlobAndPathButRefusesFilesAndUnknownIds) {
  test::write_text(disk / "root/a/sub/f.txt", "f");
  load();
  uint32_t sub = id_of(root() + "/a/sub");
  uint32_t file = id_of(root() + "/top.txt");
  uint32_t count = tree_copy().size();
  std::string rules = fmt::format(
      R"({{"rules":{{"names":["top.txt"],"paths":["{}/TOP.txt"],"globs":["{}/*"]}}}})", root(), root());
  ASSERT_EQ(call("set_exclude_rules", rules).body, "null");
  ExcludeRules before = stored();

  // A file is refused with the same text refresh_folder uses, and an id past the end with the
  // node-missing text; neither changes the stored rules.
  EXPECT_EQ(call("unexclude", fmt::format(R"({{"id":{}}})", file)).body, "只能重新整理資料夾");
  EXPECT_EQ(call("unexclude", fmt::format(R"({{"id":{}}})", count)).body,
            fmt::format("節點 {} 不存在", count));
  EXPECT_EQ(stored(), before);

  EXPECT_EQ(call("unexclude", fmt::format(R"({{"id":{}}})", sub)).body, "1");
  // Unexcluding sub removes only the glob; the name and path rules stay.
  EXPECT_EQ(stored(), (ExcludeRules{{"top.txt"}, {root() + "/TOP.txt"}, {}}));
}

TEST_F(RefreshCommands, UnexcludeWithoutScan) {
  EXPECT_EQ(call("unexclude", R"({"id":0})").body, "尚未掃描");
}

// Eight threads each make ten changes through exclude_rules_change, each returning true and each
// call required to answer true. All 80 names must be stored, so no change made under the shared
// lock is lost to another.
TEST_F(RefreshCommands, ConcurrentRuleChangesAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = exclude_rules_change([&](ExcludeRules& rules) {
          rules.names.push_back(fmt::format("n{}-{}", t, i));
          return true;
        });
        EXPECT_TRUE(r && *r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().names.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace kv::app
