// A scan end to end through the test host over loopback: commands over /ipc/, progress from /events.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host_client.h"
#include "app/support.h"

extern char** environ;

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::done_of;
using test::Host;
using test::host_binary;

// The fixture holds 5000 + 3000 + 2 + 1 = 8003 bytes in four files under four top-level entries,
// so the root's total and the size order of its children are known before the scan runs.
TEST(ScanThroughHost, ScanBrowseRescanAndCompare) {
  Host host;
  // The test is skipped rather than failed when the host binary is absent, so the rest of the
  // suite still runs without it.
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << host_binary();
  test::TempDir fixture;
  const std::string root = fixture.path();
  test::write_text(fixture / "big/d1/d2/deep.bin", std::string(5000, 'd'));
  test::write_text(fixture / "mid/m.bin", std::string(3000, 'm'));
  test::write_text(fixture / "small/s.txt", "ss");
  test::write_text(fixture / "top.txt", "t");

  // listen must come before any command, since connected() and port() are only meaningful after
  // it.
  host.listen();
  ASSERT_TRUE(host.connected());
  {
    // This client is built straight on the port, outside Host, so its request carries nothing that
    // Host adds to its own calls.
    httplib::Client c("127.0.0.1", host.port());
    auto refused = c.Get("/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);  // the stream needs the token too
  }

  // In a fresh host the first scan gets id 1, and the reply echoes the root exactly as it was
  // given.
  json started = host.call_json("start_scan", {{"path", root}});
  EXPECT_EQ(started, json({{"scanId", 1}, {"root", root}}));
  // Blocks until the done event of scan 1 arrives. An empty result means the wait ran out, and the
  // host log is printed to show why.
  auto last = host.wait_event(done_of(1));
  ASSERT_TRUE(last) << host.log();
  std::vector<json> events = host.events_of(1);
  // Ticks run from 1 with no gap or repeat, and every event carries exactly 21 keys, so adding or
  // dropping a progress field fails here.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["tick"], i + 1);
    EXPECT_EQ(events[i].size(), 21u);
  }
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["cancelled"], false);
  EXPECT_EQ(events.back()["files"], 4);
  EXPECT_EQ(events.back()["root"], root);

  // Children of the root (id 0) by size, descending: big 5000, mid 3000, small 2, top.txt 1.
  // parentSize is their sum, 8003.
  json page = host.call_json(
      "children",
      {{"id", 0}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 100}, {"metric", "size"}});
  ASSERT_EQ(page["total"], 4);
  std::vector<std::string> names;
  for (const json& row : page["rows"]) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "mid", "small", "top.txt"}));
  EXPECT_EQ(page["parentSize"], 8003);

  // A known path resolves to a bare number, and that id is what node_info and ancestors take.
  json deep = host.call_json("id_of_path", {{"path", root + "/big/d1/d2/deep.bin"}});
  ASSERT_TRUE(deep.is_number());
  json info = host.call_json("node_info", {{"id", deep}});
  EXPECT_EQ(info["path"], root + "/big/d1/d2/deep.bin");
  EXPECT_EQ(info["size"], 5000);
  // The chain runs from the root down to the node itself: root, big, d1, d2, deep.bin, which makes
  // five entries. The first entry is named by the full root path, not by a last component.
  json chain = host.call_json("ancestors", {{"id", deep}});
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(chain[0]["name"], root);
  EXPECT_EQ(chain[1]["name"], "big");
  EXPECT_EQ(chain[4]["name"], "deep.bin");
  // An unknown id does not throw. call returns false with the host's message, and that message
  // names the missing id, 99.
  EXPECT_EQ(host.call("node_info", {{"id", 99}}), std::make_pair(false, std::string("節點 99 不存在")));

  // The first save must be finished before the second scan compares with it. The index folder is no
  // sign: the save writes a temporary file there before renaming it into place.
  for (int i = 0; i < 400 && host.log().find("[index] saved ") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // The loop above gives up after 400 × 50 ms = 20 s. This assert then fails with the log if the
  // save never appeared.
  ASSERT_NE(host.log().find("[index] saved "), std::string::npos) << host.log();
  json first = host.call_json("scan_changes", json::object());
  // Only one scan of this root exists so far, so there is nothing earlier to compare with.
  EXPECT_EQ(first["state"], "none");

  // One new 700-byte file under small makes the second scan differ from the first by exactly one
  // added file.
  test::write_text(fixture / "small/new.bin", std::string(700, 'n'));
  started = host.call_json("start_scan", {{"path", root}});
  EXPECT_EQ(started["scanId"], 2);
  ASSERT_TRUE(host.wait_event(done_of(2)));
  // The comparison can still be pending when the done event arrives, so the command is repeated
  // until it reports ready.
  json changes = host.poll("scan_changes", [](const json& c) { return c["state"] == "ready"; });
  ASSERT_EQ(changes["state"], "ready") << host.log();
  // prevBytes is the first scan's total, 8003, without the 700 new bytes.
  EXPECT_EQ(changes["prevBytes"], 8003);
  EXPECT_EQ(changes["addedFiles"], 1);
  ASSERT_FALSE(changes["added"].empty());
  EXPECT_EQ(changes["added"][0]["path"], root + "/small/new.bin");
  // The log line shows that the comparison really ran against the earlier save.
  EXPECT_NE(host.log().find("[changes] vs "), std::string::npos);

  // A file is no scan root; the loaded scan stays.
  auto refused = host.call("start_scan", {{"path", root + "/top.txt"}});
  EXPECT_FALSE(refused.first);
  // The refusal quotes the full file path back to the caller.
  EXPECT_EQ(refused.second, "「" + root + "/top.txt」是檔案，不是資料夾。請選擇資料夾。");
  // The root still resolves to id 0, so the refused start left the second scan's tree loaded.
  EXPECT_EQ(host.call_json("id_of_path", {{"path", root}}), 0);
}

// 80 folders with one one-byte file each, read by a single paced thread, make a walk slow enough
// to be cancelled midway.
TEST(ScanThroughHost, CancelAPacedWalk) {
  // The network simulation walks every root with the low-load pace.
  Host host({"--simulate-network"});
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << host_binary();
  test::TempDir fixture;
  for (int i = 0; i < 80; ++i) test::write_text(fixture / ("d" + std::to_string(i) + "/f"), "x");
  host.listen();
  ASSERT_TRUE(host.connected());
  host.call_json("set_low_load", {{"threads", 1}, {"rate", 20}});

  json started = host.call_json("start_scan", {{"path", fixture.path()}});
  ASSERT_EQ(started["scanId"], 1);
  // Waiting for tick 3 ensures the walk has started and reported progress before the cancel is
  // sent.
  ASSERT_TRUE(host.wait_event([](const json& e) { return e["tick"] == 3; }));
  // cancel_scan replies at once with a JSON null body. The walk's end comes later, through the
  // event stream.
  EXPECT_EQ(host.call("cancel_scan"), std::make_pair(true, std::string("null")));
  auto last = host.wait_event(done_of(1));
  ASSERT_TRUE(last) << host.log();
  EXPECT_EQ((*last)["cancelled"], true);
  EXPECT_EQ((*last)["lowLoad"], true);
  // Fewer than 81 folders (the 80 plus the root) shows the walk stopped before reading everything.
  EXPECT_LT((*last)["dirs"].get<uint64_t>(), 81u);
  std::vector<json> events = host.events_of(1);
  // Even a cancelled walk keeps its ticks consecutive and never lets workDone go backwards.
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["tick"], events[i - 1]["tick"].get<uint64_t>() + 1);
    EXPECT_GE(events[i]["workDone"], events[i - 1]["workDone"]);
  }
  // A cancelled walk is not saved and not compared.
  std::this_thread::sleep_for(300ms);
  // No event marks the end of a save, so the fixed 300 ms pause above is the only wait before
  // checking that none was logged.
  EXPECT_EQ(host.log().find("[index] saved"), std::string::npos) << host.log();
  EXPECT_NE(host.log().find(", low-load, cancelled)"), std::string::npos) << host.log();
  EXPECT_EQ(host.call_json("scan_changes")["state"], "none");
}

// Returns the first page of up to 100 children, largest first, so two calls on an unchanged tree
// return equal JSON.
json children_of(Host& host, const json& id) {
  return host.call_json(
      "children",
      {{"id", id}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 100}, {"metric", "size"}});
}

// Searches the page rows by exact name. A missing row yields null json, so any expectation on its
// fields fails.
json row_named(const json& page, const std::string& name) {
  for (const json& row : page["rows"])
    if (row["name"] == name) return row;
  return json();
}

// docs holds 100 bytes, gone 10, and node_modules 400. With node_modules excluded, the root totals
// 110.
TEST(RefreshThroughHost, RefreshAFolderAndTakeAnExcludedOneBack) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << host_binary();
  test::TempDir fixture;
  const std::string root = fixture.path();
  test::write_text(fixture / "docs/a.txt", std::string(100, 'a'));
  test::write_text(fixture / "gone/g.txt", std::string(10, 'g'));
  test::write_text(fixture / "node_modules/pkg/p.js", std::string(400, 'p'));
  host.listen();
  ASSERT_TRUE(host.connected());

  // The rule is written in upper case while the folder is lower case, and the folder is still
  // excluded, so name rules ignore letter case.
  EXPECT_EQ(host.call("set_exclude_rules", {{"rules", {{"names", {"NODE_MODULES"}}}}}),
            std::make_pair(true, std::string("null")));
  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(done_of(1))) << host.log();
  json page = children_of(host, 0);
  json nm = row_named(page, "node_modules");
  // An excluded folder stays in the listing with size 0 and the excluded flag set.
  EXPECT_EQ(nm["size"], 0);
  EXPECT_EQ(nm["excluded"], true);
  EXPECT_EQ(page["parentSize"], 110);

  // A file added on disk shows after its folder's refresh, with the totals raised to the root.
  test::write_text(fixture / "docs/b.txt", std::string(50, 'b'));
  json docs = host.call_json("id_of_path", {{"path", root + "/docs"}});
  // refresh_folder replies with the folder's child count after reading it again: a.txt plus b.txt
  // makes 2.
  EXPECT_EQ(host.call("refresh_folder", {{"id", docs}}), std::make_pair(true, std::string("2")));
  page = children_of(host, 0);
  // The root rises to 110 + 50 = 160, and docs to 100 + 50 = 150.
  EXPECT_EQ(page["parentSize"], 160);
  EXPECT_EQ(row_named(page, "docs")["size"], 150);
  EXPECT_EQ(children_of(host, docs)["total"], 2);

  // A folder deleted on disk: the error, and the tree as it was.
  json gone = host.call_json("id_of_path", {{"path", root + "/gone"}});
  // The id is taken before the folder is deleted, so the refresh targets a path the disk no longer
  // has.
  std::filesystem::remove_all(fixture / "gone");
  EXPECT_EQ(
      host.call("refresh_folder", {{"id", gone}}),
      std::make_pair(false, "無法重新整理「" + root + "/gone」：No such file or directory (os error 2)"));
  // The page equals the one taken before the failed refresh: gone and its 10 bytes stay in the
  // tree.
  EXPECT_EQ(children_of(host, 0), page);

  // The rule written in another case goes, and the folder is read at once.
  EXPECT_EQ(host.call("unexclude", {{"id", nm["id"]}}), std::make_pair(true, std::string("1")));
  // All three rule lists are empty: removing the lower-case folder's exclusion dropped the
  // upper-case rule.
  EXPECT_EQ(host.call_json("exclude_rules")["rules"],
            json({{"names", json::array()}, {"paths", json::array()}, {"globs", json::array()}}));
  nm = row_named(children_of(host, 0), "node_modules");
  // node_modules now shows its 400 bytes without a new scan.
  EXPECT_EQ(nm["size"], 400);
  EXPECT_EQ(nm["excluded"], false);
}

// A scan is saved, the loaded tree is replaced by a scan elsewhere, and then the save is reopened
// and compared with the rows taken before.
TEST(SavedThroughHost, ReopenASavedScan) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << host_binary();
  test::TempDir fixture;
  test::TempDir elsewhere;
  const std::string root = fixture.path();
  test::write_text(fixture / "big/b.bin", std::string(3000, 'b'));
  test::write_text(fixture / "small/s.txt", "ss");
  test::write_text(elsewhere / "x.txt", "x");
  host.listen();
  ASSERT_TRUE(host.connected());

  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(done_of(1))) << host.log();
  json before = children_of(host, 0);
  // A save lands some time after the done event, so the listing is polled for up to 200 × 50 ms =
  // 10 s.
  for (int i = 0; i < 200 && host.call_json("saved_indexes").empty(); ++i) std::this_thread::sleep_for(50ms);
  json saved = host.call_json("saved_indexes");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["root"], root);

  // A never-scanned root: refused, the loaded scan stays.
  auto refused = host.call("open_index", {{"root", elsewhere.path()}});
  EXPECT_EQ(refused,
            std::make_pair(false, std::string("無法開啟上次的結果：No such file or directory (os error 2)")));
  EXPECT_EQ(children_of(host, 0), before);

  // Scan 2 replaces the loaded tree, so the later open must come from the save, not from memory.
  ASSERT_EQ(host.call_json("start_scan", {{"path", elsewhere.path()}})["scanId"], 2);
  ASSERT_TRUE(host.wait_event(done_of(2))) << host.log();
  // This file appears on disk before the open, and the rows compared below do not include it.
  test::write_text(fixture / "small/later.bin", std::string(900, 'l'));  // not read: the disk is not touched

  // The trailing slash is dropped, so the reply's root matches the saved one. The open also
  // consumes a scan id, 3.
  json opened = host.call_json("open_index", {{"root", root + "/"}});
  EXPECT_EQ(opened, json({{"scanId", 3}, {"root", root}}));
  auto last = host.wait_event(done_of(3));
  ASSERT_TRUE(last) << host.log();
  // The same rows; only the reopened tree's generation starts afresh.
  json after = children_of(host, 0);
  after.erase("generation");
  before.erase("generation");
  EXPECT_EQ(after, before);
  // The pause gives any extra event time to arrive before they are counted, since an opened save
  // must emit exactly one.
  std::this_thread::sleep_for(300ms);
  std::vector<json> events = host.events_of(3);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["mode"], "saved");
  // scannedAt comes from the save listing, so the event carries the time of the original walk.
  EXPECT_EQ(events[0]["scannedAt"], saved[0]["scannedAt"]);
  EXPECT_EQ(events[0]["errors"], 0);
}

}  // namespace
}  // namespace kv::app
