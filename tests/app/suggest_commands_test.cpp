/*
 * Tests the suggestion commands, first in-process through a router, then through the test host on
 * a real scanned folder. SuggestCommands points the data dir at a temporary folder and registers
 * every command. It makes each call by dispatching and waiting up to ten seconds for the reply.
 * The host test checks the groups and their savings, the item lists, the saved index total, and
 * that a keep mark removes a group. poll_suggestions waits until the first group's freed figure is
 * filled.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/host_client.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "fixtures/small_tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::dir;
using test::file;

class SuggestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // env is declared after data, so the variable is restored before the folder is removed.
    env.set("KORVELUND_DATA_DIR", data.path());
    register_all_commands(router);
  }
  Reply call(std::string_view name, const json& body = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    // The reply may come on a router thread; the promise hands it back to the test thread.
    router.dispatch(name, body.dump(), [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  test::TempDir data;
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

TEST_F(SuggestCommands, NoScanAndAScanStillRunning) {
  EXPECT_EQ(call("suggestions").body, "尚未掃描");
  EXPECT_EQ(call("suggestion_items", {{"id", "logs"}, {"limit", 1}}).body, "尚未掃描");
  auto shared = std::make_shared<ScanShared>();
  shared->root = "/r";
  // An incomplete tree: suggestions are not ready and carry no groups.
  shared->tree = test::build_tree(dir("/r", {dir("__pycache__", {file("a.pyc", 5)})}));
  shared->tree.complete = false;
  install_scan(state, {shared, take_scan_id(state)});
  EXPECT_EQ(call("suggestions").body,
            R"({"ready":false,"groups":[],"honest":{"running":false,"done":0,"total":0}})");
  // With no groups yet, even a known-looking id is not found.
  EXPECT_EQ(call("suggestion_items", {{"id", "pycache"}, {"limit", 1}}).body, "找不到這個建議");
}

json poll_suggestions(test::Host& host) {
  json last;
  // 200 polls 50 ms apart, about ten seconds.
  for (int i = 0; i < 200; ++i) {
    last = host.call_json("suggestions");
    // Stops once the groups are ready, the honest job has stopped and the first group has its
    // freed figure.
    if (last["ready"] == true && last["honest"]["running"] == false && !last["groups"].empty() &&
        !last["groups"][0]["freed"].is_null())
      break;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

TEST(SuggestThroughHost, GroupsTheirRealSavingsItemsAndKeepMarks) {
  test::Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  test::TempDir fixture;
  const std::string root = fixture.path();
  test::write_text(fixture / "site/package.json", "{}");
  test::write_text(fixture / "site/yarn.lock", "#");
  // 3000 bytes under node_modules, next to a package.json and a yarn.lock.
  test::write_text(fixture / "site/node_modules/dep/index.js", std::string(3000, 'n'));
  test::write_text(fixture / "py/__pycache__/m.pyc", std::string(700, 'p'));
  test::write_text(fixture / "logs/a.log", std::string(2 * 1024 * 1024, 'a'));
  test::write_text(fixture / "logs/b.log", std::string(3 * 1024 * 1024, 'b'));
  // A hard link to b.log outside logs, so deleting the logs group would not free b.log's 3 MiB.
  ASSERT_EQ(::link((fixture / "logs/b.log").c_str(), (fixture / "b-again.bin").c_str()), 0);
  host.listen();
  ASSERT_TRUE(host.connected());
  // The first scan of a new host gets id 1.
  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(test::done_of(1))) << host.log();

  json s = poll_suggestions(host);
  ASSERT_EQ(s["ready"], true);
  std::vector<std::string> ids;
  for (const json& g : s["groups"]) ids.push_back(g["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"logs", "node-modules", "pycache"}));
  const json& logs = s["groups"][0];
  EXPECT_EQ(logs["total"], 5 * 1024 * 1024);
  EXPECT_EQ(logs["count"], 2);
  EXPECT_EQ(logs["freed"], 2 * 1024 * 1024);  // b.log has another link outside the group
  // shared holds the bytes still linked from elsewhere: b.log's 3 MiB.
  EXPECT_EQ(logs["shared"], 3 * 1024 * 1024);
  EXPECT_EQ(logs["estimated"], false);
  EXPECT_EQ(logs["risk"], "review");
  // The honest job has measured every group.
  EXPECT_EQ(s["honest"]["total"], s["honest"]["done"]);
  EXPECT_NE(host.log().find("[rules] 3 groups in"), std::string::npos);
  EXPECT_NE(host.log().find("[honest] start job for scan 1"), std::string::npos);

  // limit 0 gives the total and all ids but no rows.
  json all = host.call_json("suggestion_items", {{"id", "logs"}, {"limit", 0}});
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(all["ids"].size(), 2u);
  EXPECT_EQ(all["rows"], json::array());
  json one = host.call_json("suggestion_items", {{"id", "logs"}, {"limit", 9}});
  EXPECT_EQ(one["rows"].size(), 2u);
  EXPECT_EQ(one["rows"][0]["name"], "b.log");
  // Ids must match exactly: a different case is not found.
  for (const char* bad : {"Logs", "nope"})
    EXPECT_EQ(host.call("suggestion_items", {{"id", bad}, {"limit", 1}}),
              std::make_pair(false, std::string("找不到這個建議")));

  // Polls until the saved index is marked honest.
  json saved = host.poll("saved_indexes",
                         [](const json& v) { return v.is_array() && !v.empty() && v[0]["honest"] == true; });
  ASSERT_EQ(saved.size(), 1u);
  // The saved figure sums the groups' freed bytes: 2 MiB from logs plus 3000 plus 700 makes
  // 2,100,852.
  EXPECT_EQ(saved[0]["reclaimable"], 2 * 1024 * 1024 + 3000 + 700);

  // A folder tagged keep drops out.
  const uint32_t py = host.call_json("id_of_path", {{"path", root + "/py"}});
  // Kind 1 on py returns the count of items marked, 1.
  EXPECT_EQ(host.call_json("set_tag", {{"ids", {py}}, {"kind", 1}}), 1);
  json after = poll_suggestions(host);
  ids.clear();
  for (const json& g : after["groups"]) ids.push_back(g["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"logs", "node-modules"}));
}

}  // namespace
}  // namespace kv::app
