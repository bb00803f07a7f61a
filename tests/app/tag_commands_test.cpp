/*
 * Tests the tag commands through a router over a built tree, and through the test host over a
 * scanned folder. TagCommands points the data dir at a temporary folder and registers every
 * command. load installs a tree /r holding Keep (rev/x 10, y 20) and other (z 30), and keeps a
 * copy so names map to ids. call returns the raw reply; call_json also expects a JSON reply and
 * gives null when it is not. Tags are saved to tags.json in the data dir and show in tag_list,
 * kept_among and the tag of children rows.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/host_client.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/views/tags.h"
#include "fixtures/small_tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::dir;
using test::file;

class TagCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    register_all_commands(router);
  }

  Reply call(std::string_view name, const json& body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, body.dump(), [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  json call_json(std::string_view name, const json& body = json::object()) {
    Reply r = call(name, body);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << " " << body << " -> " << r.body;
    // A non-JSON reply has already failed the expectation above; null lets the test carry on.
    return r.kind == Reply::Kind::Json ? json::parse(r.body) : json();
  }

  void load() {
    auto shared = std::make_shared<ScanShared>();
    shared->root = "/r";
    shared->tree = test::build_tree(dir(
        "/r", {dir("Keep", {dir("rev", {file("x", 10)}), file("y", 20)}), dir("other", {file("z", 30)})}));
    // Copied before install, so id() can look up names without a session.
    tree = shared->tree;
    install_scan(state, {shared, take_scan_id(state)});
  }
  uint32_t id(std::string_view name) const { return test::id_named(tree, name); }

  test::TempDir data;
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  Tree tree;
};

TEST_F(TagCommands, WithoutAScan) {
  EXPECT_EQ(call("set_tag", {{"ids", {0}}, {"kind", 1}}).body, "尚未掃描");
  EXPECT_EQ(call("kept_among", {{"ids", {0}}}).body, "尚未掃描");
  // set_tag_path needs no scan; the trailing slash is dropped from the stored path.
  EXPECT_EQ(call_json("set_tag_path", {{"path", "/r/Keep/"}, {"kind", 1}}), nullptr);
  // added is read back from the list itself, so only the other fields are checked; with no scan,
  // id and size are null and isDir is false.
  EXPECT_EQ(call_json("tag_list"),
            json::parse(fmt::format(
                R"([{{"path":"/r/Keep","kind":1,"added":{},"id":null,"size":null,"isDir":false}}])",
                call_json("tag_list")[0]["added"].get<uint64_t>())));
  EXPECT_TRUE(test::read_text(data / "tags.json").find("\"/r/Keep\"") != std::string::npos);
}

TEST_F(TagCommands, SetTagClampsCountsAndLogs) {
  load();
  test::StderrCapture err;
  // Kind 7 is accepted and both items are counted.
  EXPECT_EQ(call_json("set_tag", {{"ids", {id("Keep"), id("other")}}, {"kind", 7}}), 2);
  EXPECT_EQ(call_json("set_tag", {{"ids", json::array()}, {"kind", 1}}), 0);
  const json first = call_json("tag_list");
  // Setting kind 2 changes nothing, so kind 7 was stored as 2.
  EXPECT_EQ(call_json("set_tag", {{"ids", {id("Keep")}}, {"kind", 2}}), 0);  // same kind again
  EXPECT_EQ(call_json("tag_list"), first);
  // An unknown id fails the whole call: other keeps its mark, since the list still has two rows.
  EXPECT_EQ(call("set_tag", {{"ids", {id("other"), 999}}, {"kind", 0}}).body, "節點 999 不存在");
  EXPECT_EQ(call_json("tag_list").size(), 2u);
  EXPECT_EQ(call_json("set_tag", {{"ids", {id("other")}}, {"kind", 0}}), 1);
  const std::string log = err.text();
  // The log shows the kind as requested, 7, not as stored.
  EXPECT_NE(log.find("[tags] 2 item(s) marked 7"), std::string::npos) << log;
  EXPECT_NE(log.find("[tags] 0 item(s) marked 1"), std::string::npos) << log;
  EXPECT_NE(log.find("[tags] 1 item(s) marked 0"), std::string::npos) << log;
  const json list = call_json("tag_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], 2);
  EXPECT_EQ(list[0]["path"], "/r/Keep");
  EXPECT_EQ(list[0]["id"], id("Keep"));
  // Keep's size is its files' 10 + 20 bytes.
  EXPECT_EQ(list[0]["size"], 30);
  EXPECT_EQ(list[0]["isDir"], true);
}

TEST_F(TagCommands, ListOrderKeepNewestFirstThenReview) {
  // Rows are written straight into tags.json, with no scan loaded.
  test::write_text(data / "tags.json", R"({"list":[
    {"path":"/r/a","kind":2,"added":5},{"path":"/r/b","kind":1,"added":1},
    {"path":"/r/c","kind":2,"added":9},{"path":"/r/d","kind":1,"added":7},{"path":"/r/e","kind":1,"added":7}]})");
  std::vector<std::string> paths;
  for (const json& row : call_json("tag_list")) paths.push_back(row["path"]);
  // Kind 1 rows come first, newest first: d and e tie at 7 and keep their file order, then b. Kind
  // 2 rows follow, c at 9 before a at 5.
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/d", "/r/e", "/r/b", "/r/c", "/r/a"}));
}

TEST_F(TagCommands, KeepMarksReachRowsAndKeptAmong) {
  load();
  EXPECT_EQ(call_json("set_tag", {{"ids", {id("Keep")}}, {"kind", 1}}), 1);
  EXPECT_EQ(call_json("set_tag", {{"ids", {id("rev")}}, {"kind", 2}}), 1);
  // x and rev are under the kind-1 Keep folder, so they count as kept even though rev itself is
  // kind 2; z, the unknown 4000 and the root 0 are dropped.
  const json rows =
      call_json("kept_among", {{"ids", {id("x"), id("z"), 4000, id("rev"), id("x"), id("Keep"), 0}}});
  std::vector<uint32_t> ids;
  for (const json& r : rows) {
    ids.push_back(r["id"]);
    EXPECT_EQ(r["kept"], true);
  }
  // Rows keep the request's order and its repeats.
  EXPECT_EQ(ids, (std::vector<uint32_t>{id("x"), id("rev"), id("x"), id("Keep")}));
  // folder is the path of the item's parent folder.
  EXPECT_EQ(rows[0]["folder"], "/r/Keep/rev");

  auto children = [&](uint32_t of) {
    return call_json(
        "children",
        {{"id", of}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 10}, {"metric", "size"}});
  };
  const json page = children(0);
  // A row's tag is its own mark: only Keep is marked on the root page.
  for (const json& r : page["rows"]) EXPECT_EQ(r["tag"], r["id"] == id("Keep") ? 1 : 0) << r;

  // Removal matches without regard to case and ignores a trailing slash; it returns null whether
  // or not a tag matched.
  EXPECT_EQ(call_json("remove_tag", {{"path", "/R/KEEP/"}}), nullptr);
  EXPECT_EQ(call_json("remove_tag", {{"path", "/r/none"}}), nullptr);
  for (const json& r : children(0)["rows"]) EXPECT_EQ(r["tag"], 0) << r;
  // x is no longer kept once the Keep mark is gone.
  EXPECT_EQ(call_json("kept_among", {{"ids", {id("x")}}}), json::array());
}

TEST_F(TagCommands, AFailedSaveChangesNothing) {
  load();
  const uint64_t version = tag_version().load();
  // A plain file, so no data dir can be created below it and the save fails.
  test::write_text(data / "plain", "a file");
  env.set("KORVELUND_DATA_DIR", data / "plain/data");
  Reply r = call("set_tag", {{"ids", {id("Keep")}}, {"kind", 1}});
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_TRUE(r.body.starts_with("無法儲存標記：")) << r.body;
  Reply p = call("set_tag_path", {{"path", "/x"}, {"kind", 1}});
  EXPECT_TRUE(p.body.starts_with("無法儲存標記：")) << p.body;
  // Neither failed call left a tag in memory.
  EXPECT_EQ(call_json("tag_list"), json::array());
  EXPECT_EQ(call_json("kept_among", {{"ids", {id("x")}}}), json::array());
  // The tag version did not move either.
  EXPECT_EQ(tag_version().load(), version);
}

TEST(TagsThroughHost, AKeepMarkShowsInRowsAndIsSaved) {
  test::Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  test::TempDir fixture;
  test::write_text(fixture / "proj/a.bin", std::string(300, 'a'));
  test::write_text(fixture / "proj/sub/b.bin", std::string(200, 'b'));
  test::write_text(fixture / "loose.txt", "l");
  host.listen();
  ASSERT_TRUE(host.connected());
  ASSERT_EQ(host.call_json("start_scan", {{"path", fixture.path()}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(test::done_of(1))) << host.log();

  auto page = [&](uint32_t of) {
    return host.call_json(
        "children",
        {{"id", of}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 10}, {"metric", "size"}});
  };
  const json top = page(0);
  // proj stays 0 only if no row named proj was found.
  uint32_t proj = 0;
  for (const json& r : top["rows"])
    if (r["name"] == "proj") proj = r["id"];
  ASSERT_NE(proj, 0u);
  EXPECT_EQ(host.call_json("set_tag", {{"ids", {proj}}, {"kind", 1}}), 1);
  std::vector<uint32_t> below;
  // Ids of a.bin and sub, the rows directly below proj.
  for (const json& r : page(proj)["rows"]) below.push_back(r["id"]);
  for (const json& r : page(0)["rows"]) EXPECT_EQ(r["tag"], r["id"] == proj ? 1 : 0);
  // Both count as kept through their marked parent.
  const json kept = host.call_json("kept_among", {{"ids", below}});
  EXPECT_EQ(kept.size(), below.size());
  for (const json& r : kept) EXPECT_EQ(r["kept"], true);
  EXPECT_NE(host.log().find("[tags] 1 item(s) marked 1"), std::string::npos);
  // The saved file holds the absolute path of proj.
  EXPECT_NE(test::read_text(host.data_dir() + "/tags.json").find(fixture.path() + "/proj"),
            std::string::npos);
}

}  // namespace
}  // namespace kv::app
