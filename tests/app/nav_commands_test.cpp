/*
 * Runs the navigation commands through a Router against a small tree built in memory and installed
 * as the current scan, then checks the answers against a copy of that tree kept by the fixture.
 * call turns the callback-based dispatch into a blocking call, and call_json also checks that the
 * reply is JSON before parsing it. load must run before any test that expects a scan; without it
 * every command answers the no-scan error. The tests cover ids out of range, paging edge cases,
 * the metric figures, ancestors and lookups, and removed nodes.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "fixtures/small_tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::dir;
using test::file;

class NavCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }

  Reply call(std::string_view name, std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // A non-JSON reply gives an empty json, so the expectations that follow fail instead of parse
  // throwing.
  json call_json(std::string_view name, std::string body) {
    Reply r = call(name, body);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << " " << body << " -> " << r.body;
    return r.kind == Reply::Kind::Json ? json::parse(r.body) : json();
  }

  // A root with 40 files, a folder holding one file and a sub-folder of 30 files, and a deep chain.
  void load() {
    // The root gets f0..f39 of 100..139 bytes, plus mixed and a, for 42 children. mixed holds a
    // 5-byte file and sub with 30 one-byte files; a/b/deep.bin is 7 bytes.
    std::vector<test::Spec> kids;
    for (int i = 0; i < 40; ++i) kids.push_back(file("f" + std::to_string(i), 100 + i));
    std::vector<test::Spec> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back(file("t" + std::to_string(i), 1));
    kids.push_back(dir("mixed", {file("one", 5), dir("sub", std::move(thirty))}));
    kids.push_back(dir("a", {dir("b", {file("deep.bin", 7)})}));
    auto shared = std::make_shared<ScanShared>();
    shared->root = "/r";
    shared->tree = test::build_tree(dir("/r", std::move(kids)));
    // The copy is taken before the tree is installed; expected values come from it, and a test
    // that edits the live tree refreshes it.
    tree = shared->tree;
    install_scan(state, {shared, take_scan_id(state)});
  }

  // Builds a children request sorted by size, largest first; the metric defaults to size.
  std::string children(uint32_t id, uint64_t offset, uint64_t limit, std::string_view metric = "size") {
    return fmt::format(R"({{"id":{},"sort":"size","desc":true,"offset":{},"limit":{},"metric":"{}"}})", id,
                       offset, limit, metric);
  }

  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  Tree tree;
};

TEST_F(NavCommands, WithoutScanEveryCommandAnswersNoScan) {
  const std::pair<const char*, const char*> calls[] = {
      {"children", R"({"id":0,"sort":"size","desc":true,"offset":0,"limit":10,"metric":"size"})"},
      {"ancestors", R"({"id":0})"},
      {"index_of", R"({"parent":0,"child":1,"sort":"size","desc":true})"},
      {"node_info", R"({"id":0})"},
      {"id_of_path", R"({"path":"/r"})"},
  };
  for (const auto& [name, body] : calls) {
    Reply r = call(name, body);
    // With nothing installed, every command fails with the no-scan error.
    EXPECT_EQ(r.kind, Reply::Kind::Error) << name;
    EXPECT_EQ(r.body, "尚未掃描") << name;
  }
}

// Node ids run from 0 to size() - 1, so n is one past the last.
TEST_F(NavCommands, IdsAtTheNodeCountAreRefusedButChildLookupsAnswerNull) {
  load();
  const uint32_t n = tree.size();
  const std::string want = fmt::format("節點 {} 不存在", n);
  // As a node id, n is refused with the missing-node error that names it.
  EXPECT_EQ(call("children", children(n, 0, 10)).body, want);
  EXPECT_EQ(call("ancestors", fmt::format(R"({{"id":{}}})", n)).body, want);
  EXPECT_EQ(call("node_info", fmt::format(R"({{"id":{}}})", n)).body, want);
  EXPECT_EQ(call("index_of", fmt::format(R"({{"parent":{},"child":0,"sort":"size","desc":true}})", n)).body,
            want);
  // As a child to look up, n answers null instead of an error.
  EXPECT_EQ(call("index_of", fmt::format(R"({{"parent":0,"child":{},"sort":"size","desc":true}})", n)).body,
            "null");
  // Child 0 is the root itself, which is not a child of 0, so the answer is null.
  EXPECT_EQ(call("index_of", R"({"parent":0,"child":0,"sort":"size","desc":true})").body, "null");
  // An unknown sort value is rejected by the argument check with the command named.
  EXPECT_TRUE(call("children", R"({"id":0,"sort":"big","desc":true,"offset":0,"limit":1})")
                  .body.starts_with("invalid args `sort` for command `children`"));
}

TEST_F(NavCommands, ChildrenPagesCutFromTheWholeSortedList) {
  load();
  const uint32_t total = tree.nodes[0].child_count;  // 42
  const uint32_t max32 = 4294967295u;
  // Each case gives the requested offset and limit, then the expected clamped offset and row
  // count. The offset is clamped to total and the rows are min(limit, total - offset). For
  // example, total - 2 with limit 10 gives offset 40 and 2 rows. offset + limit is added without
  // wrapping, so 10 + max32 still means all rows from 10 on.
  struct Case {
    uint64_t offset, limit;
    uint32_t want_offset, want_rows;
  } cases[] = {
      {0, 10, 0, 10},
      {total + 5, 10, total, 0},      // beyond the end: an empty page at the end
      {3, 0, 3, 0},                   // limit 0: figures only
      {10, max32, 10, total - 10},    // the sum saturates instead of wrapping
      {max32, max32, total, 0},       //
      {total - 2, 10, total - 2, 2},  // a short last page
  };
  // The whole list is fetched once; each page's rows must sit at the same positions in it.
  const json whole = call_json("children", children(0, 0, total));
  for (const Case& c : cases) {
    json page = call_json("children", children(0, c.offset, c.limit));
    SCOPED_TRACE(fmt::format("offset {} limit {}", c.offset, c.limit));
    EXPECT_EQ(page["total"], total);
    EXPECT_EQ(page["offset"], c.want_offset);
    ASSERT_EQ(page["rows"].size(), c.want_rows);
    for (uint32_t i = 0; i < c.want_rows; ++i)
      EXPECT_EQ(page["rows"][i]["id"], whole["rows"][c.want_offset + i]["id"]);
    // The figures describe all the children, whatever the page; they are there even with limit 0
    // or an offset past the end.
    EXPECT_EQ(page["top5Ids"].size(), 5u);
    EXPECT_EQ(page["parentSize"], tree.nodes[0].size);
    EXPECT_EQ(page["generation"], tree.generation);
  }
  // Keys in their fixed order.
  std::string raw = call("children", children(0, 0, 1)).body;
  EXPECT_TRUE(raw.starts_with(R"({"total":42,"offset":0,"rows":[{)")) << raw;
  EXPECT_NE(raw.find(R"(],"parentSize":)"), std::string::npos);
  size_t at = raw.find("\"parentSize\"");
  for (const char* k :
       {"\"top5Ids\"", "\"top5Sum\"", "\"maxSize\"", "\"parentValue\"", "\"maxValue\"", "\"generation\""}) {
    size_t next = raw.find(k, at);
    EXPECT_NE(next, std::string::npos) << k;
    at = next;
  }
  // Sorted by size, largest first; the five largest are the page's figures.
  EXPECT_EQ(whole["rows"][0]["id"], whole["top5Ids"][0]);
  uint64_t sum = 0;
  for (const auto& id : whole["top5Ids"]) sum += tree.nodes[id.get<uint32_t>()].size;
  EXPECT_EQ(whole["top5Sum"], sum);
  EXPECT_EQ(whole["maxSize"], tree.nodes[whole["top5Ids"][0].get<uint32_t>()].size);
  EXPECT_EQ(whole["maxValue"], whole["maxSize"]);
}

TEST_F(NavCommands, MetricsOfFoldersAndFiles) {
  load();
  const uint32_t mixed = test::id_named(tree, "mixed");
  // With the files metric, mixed counts 1 + 30 = 31 files, and its largest child, sub, counts 30.
  json page = call_json("children", children(mixed, 0, 10, "files"));
  EXPECT_EQ(page["parentValue"], 31);
  EXPECT_EQ(page["maxValue"], 30);
  page = call_json("children", children(mixed, 0, 10, "alloc"));
  EXPECT_EQ(page["parentValue"], tree.nodes[mixed].alloc);
  EXPECT_EQ(page["maxValue"], 30);  // the sub-folder's 30 one-byte files

  // A file has no children, so every figure is empty or 0, but with the files metric its own value
  // is 1.
  const uint32_t leaf = test::id_named(tree, "f3");
  page = call_json("children", children(leaf, 0, 10, "files"));
  EXPECT_EQ(page["total"], 0);
  EXPECT_TRUE(page["rows"].empty());
  EXPECT_TRUE(page["top5Ids"].empty());
  EXPECT_EQ(page["top5Sum"], 0);
  EXPECT_EQ(page["maxSize"], 0);
  EXPECT_EQ(page["maxValue"], 0);
  EXPECT_EQ(page["parentValue"], 1);
}

TEST_F(NavCommands, AncestorsNodeInfoIndexOfAndPaths) {
  load();
  const uint32_t deep = test::id_named(tree, "deep.bin");
  // The chain runs from the root down to the node itself: root, a, b, deep.bin. The root alone
  // gives a chain of one.
  json chain = call_json("ancestors", fmt::format(R"({{"id":{}}})", deep));
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0]["id"], 0);
  EXPECT_EQ(chain[0]["name"], "/r");
  EXPECT_EQ(chain[1]["name"], "a");
  EXPECT_EQ(chain[2]["name"], "b");
  EXPECT_EQ(chain[3]["id"], deep);
  EXPECT_EQ(call_json("ancestors", R"({"id":0})").size(), 1u);

  json info = call_json("node_info", fmt::format(R"({{"id":{}}})", deep));
  EXPECT_EQ(info["path"], "/r/a/b/deep.bin");
  EXPECT_EQ(info["parent"], test::id_named(tree, "b"));
  EXPECT_EQ(info["size"], 7);
  EXPECT_TRUE(call_json("node_info", R"({"id":0})")["parent"].is_null());

  // Positions count in the whole list, whatever page was shown last.
  call("children", children(0, 0, 5));
  json whole = call_json("children", children(0, 0, 100));
  const uint32_t at30 = whole["rows"][30]["id"];
  EXPECT_EQ(
      call("index_of", fmt::format(R"({{"parent":0,"child":{},"sort":"size","desc":true}})", at30)).body,
      "30");
  EXPECT_EQ(
      call("index_of", fmt::format(R"({{"parent":0,"child":{},"sort":"size","desc":true}})", deep)).body,
      "null");

  EXPECT_EQ(call("id_of_path", R"({"path":"/r"})").body, "0");
  EXPECT_EQ(call("id_of_path", R"({"path":"/r/a/b/deep.bin"})").body, std::to_string(deep));
  // A path outside the tree answers null, not an error.
  EXPECT_EQ(call("id_of_path", R"({"path":"/elsewhere"})").body, "null");
}

TEST_F(NavCommands, RemovedLargestChildLeavesTheFigures) {
  load();
  auto session = current_session(state);
  ASSERT_TRUE(session);
  const uint32_t mixed = test::id_named(tree, "mixed");
  const uint32_t largest = test::id_named(tree, "f39");
  {
    // The installed tree is edited under its lock; the generation is raised and the fixture's copy
    // refreshed so later expectations match.
    TreeGuard g = lock_tree(*session->shared, "test");
    test::mark_removed(g.tree(), largest);
    test::mark_removed(g.tree(), mixed);
    test::finalize_tree(g.tree());
    ++g.tree().generation;
    tree = g.tree();
  }
  json page = call_json("children", children(0, 0, 100));
  // Removing f39 and mixed leaves 39 files plus a, for 40 children. The largest left is f38: 100 +
  // 38 = 138 bytes.
  EXPECT_EQ(page["total"], 40);
  EXPECT_EQ(page["top5Ids"].size(), 5u);
  for (const auto& id : page["top5Ids"]) EXPECT_NE(id, largest);
  for (const auto& row : page["rows"]) EXPECT_NE(row["id"], largest);
  EXPECT_EQ(page["maxSize"], 138);
  // A removed folder's id still answers.
  json gone = call_json("children", children(mixed, 0, 100));
  EXPECT_EQ(gone["total"], 0);
  EXPECT_EQ(call_json("ancestors", fmt::format(R"({{"id":{}}})", mixed)).size(), 2u);
}

}  // namespace
}  // namespace kv::app
