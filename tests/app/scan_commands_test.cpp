/*
 * Tests how a scan is chosen, reported and followed up. choose_scan_method and the progress
 * helpers are checked as pure functions. start_scan, scan_changes and cancel_scan run through a
 * Router whose Recorder keeps every scan-progress event. after_scan is driven directly to show
 * that a late follow-up cannot replace a newer comparison. Each fixture sets the data folder and
 * ends by waiting for the scan threads to go idle.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/followup.h"
#include "app/router.h"
#include "app/scanstart.h"
#include "app/scanthread.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/build.h"
#include "core/model/index.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A remote target always gets the low-load settings of 3 threads and a rate of 150. Otherwise the
// file table is used only when elevated with a reader, and then either for a whole volume without
// rules or because of the switch. Every other row expects threads 0 and rate 0.
TEST(ScanMethod, ChoiceTable) {
  const LowLoadSettings low{3, 150};
  struct Case {
    const char* what;
    bool remote, elevated, whole, rules, mft_switch, reader;
    bool want_mft;
    uint64_t want_threads;
    uint32_t want_rate;
  } cases[] = {
      {"remote is walked gently whatever else holds", true, true, true, false, true, true, false, 3, 150},
      {"local, not elevated", false, false, true, false, true, true, false, 0, 0},
      {"elevated whole volume without rules", false, true, true, false, false, true, true, 0, 0},
      {"elevated whole volume with rules", false, true, true, true, false, true, false, 0, 0},
      {"elevated whole volume with rules and --mft", false, true, true, true, true, true, true, 0, 0},
      {"elevated folder below the mount point", false, true, false, false, false, true, false, 0, 0},
      {"elevated folder with --mft", false, true, false, false, true, true, true, 0, 0},
      {"no reader of the file table: always walked", false, true, true, false, true, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    ScanMethodInputs in;
    in.remote = c.remote;
    in.elevated = c.elevated;
    // Every table row is on a volume; the off_volume case below leaves on_volume
    // default-constructed.
    in.on_volume = true;
    in.whole_volume = c.whole;
    in.has_rules = c.rules;
    in.mft_switch = c.mft_switch;
    in.mft_reader = c.reader;
    in.low_load = low;
    ScanMethod m = choose_scan_method(in);
    EXPECT_EQ(m.use_mft, c.want_mft) << c.what;
    EXPECT_EQ(m.threads, c.want_threads) << c.what;
    EXPECT_EQ(m.rate, c.want_rate) << c.what;
  }
  ScanMethodInputs off_volume;
  // The chained assignment sets all three flags, yet without on_volume the file table is still not
  // used.
  off_volume.elevated = off_volume.mft_switch = off_volume.mft_reader = true;
  EXPECT_FALSE(choose_scan_method(off_volume).use_mft);
}

// Only walk mode can be slow. hdd is slow at once, ssd with 7999 is not, and with 9000 the line
// falls exactly between 9 * 59999 and 9 * 60000.
TEST(ScanProgress, SlowRuleAndRate) {
  EXPECT_TRUE(progress_is_slow("walk", "hdd", 10, 0));
  EXPECT_FALSE(progress_is_slow("walk", "ssd", 7999, 1));
  EXPECT_TRUE(progress_is_slow("walk", "ssd", 9000, 9 * 59999));
  EXPECT_FALSE(progress_is_slow("walk", "ssd", 9000, 9 * 60000));
  EXPECT_FALSE(progress_is_slow("mft", "hdd", 9000, 0));
  EXPECT_FALSE(progress_is_slow("saved", "hdd", 9000, 0));

  // 150 is the mean of the old 100 and (300 − 100) / 1.0 = 200. A falling count gives a step of 0,
  // so the mean is 50. A zero step counts as 1 ms, so 1 / 0.001 = 1000.
  EXPECT_DOUBLE_EQ(smoothed_rate(true, 0, 100, 0, 1.0), 100);
  EXPECT_DOUBLE_EQ(smoothed_rate(false, 100, 300, 100, 1.0), 150);
  EXPECT_DOUBLE_EQ(smoothed_rate(false, 100, 50, 100, 1.0), 50);  // a falling count adds nothing
  EXPECT_DOUBLE_EQ(smoothed_rate(true, 0, 1, 0, 0.0), 1000);      // the step has a 1 ms floor
}

// The payload has exactly 21 keys, in a fixed order. workDone shows alloc in walk mode but
// work_done in mft mode. scannedAt stays null unless the context supplies it.
TEST(ScanProgress, PayloadKeysAndWorkMeasure) {
  auto scan = scan_shared_new("/r\"x", 0);
  scan->files = 5;
  scan->alloc = 4096;
  scan->work_done = 77;
  scan->work_total = 100;
  {
    std::lock_guard g(scan->current_lock);
    scan->current = "/r/a";
  }
  ProgressContext walk{std::nullopt, "walk", "ssd", true};
  ScanProgress p = build_scan_progress(9, *scan, 12.5, 3, walk);
  EXPECT_EQ(p.workDone, 4096u);
  std::string text = scan_progress_json(p);
  json j = json::parse(text);
  const char* keys[] = {"scanId", "root",      "files",       "dirs",      "bytes", "alloc",
                        "errors", "elapsedMs", "filesPerSec", "current",   "done",  "cancelled",
                        "tick",   "mode",      "lowLoad",     "scannedAt", "slow",  "excluded",
                        "lost",   "workDone",  "workTotal"};
  size_t at = 0;
  for (const char* k : keys) {
    // Each key is searched for from the previous match, so a key out of order is not found and
    // fails the check.
    size_t next = text.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(next, std::string::npos) << k << " in " << text;
    at = next;
  }
  EXPECT_EQ(j.size(), 21u);
  EXPECT_EQ(j["root"], "/r\"x");
  EXPECT_TRUE(j["scannedAt"].is_null());
  EXPECT_EQ(j["filesPerSec"], 12.5);
  EXPECT_EQ(j["lowLoad"], true);

  ProgressContext mft{std::nullopt, "mft", "ssd", false};
  EXPECT_EQ(build_scan_progress(9, *scan, 0, 1, mft).workDone, 77u);
  // Chunk reports arrive out of order; the figure never falls back.
  mft_progress(*scan, 200, 1000);
  mft_progress(*scan, 150, 1000);
  EXPECT_EQ(scan->work_done.load(), 200u);
  EXPECT_EQ(scan->work_total.load(), 1000u);
  ProgressContext saved{123, "saved", "", false};
  EXPECT_EQ(json::parse(scan_progress_json(build_scan_progress(9, *scan, 0, 1, saved)))["scannedAt"], 123);
}

// Records every event for inspection.
struct Recorder : EventSink {
  std::mutex lock;
  std::vector<json> events;
  void emit(std::string_view event, std::string_view text) override {
    if (event != "scan-progress") return;
    std::lock_guard g(lock);
    events.push_back(json::parse(text));
  }
  std::vector<json> of(uint64_t id) {
    std::lock_guard g(lock);
    std::vector<json> out;
    for (auto& e : events)
      if (e["scanId"] == id) out.push_back(e);
    return out;
  }
};

class ScanCommands : public ::testing::Test {
 protected:
  // The fixture holds 5000 + 2 = 5002 bytes, which shows up later as prevBytes.
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    register_all_commands(router);
    test::write_text(root / "big/a.bin", std::string(5000, 'a'));
    test::write_text(root / "small/b.txt", "bb");
  }
  void TearDown() override { EXPECT_TRUE(wait_scan_threads_idle(30s)); }

  Reply call(std::string_view name, std::string body) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  Reply start() { return call("start_scan", json{{"path", root.path()}}.dump()); }

  test::EnvGuard env;
  test::TempDir data;
  test::TempDir root;
  Recorder recorder;
  AppState state;
  Router router{state, AppHandle{&recorder, {}}, RouterThreads{2, 2}};
};

// Before any scan, the registered cancel_scan answers null. The first scan saves an index with no
// earlier scan and honest totals. A second scan after adding a file compares with that save and
// reports one added file out of 3.
TEST_F(ScanCommands, FirstAndSecondScanOfARoot) {
  EXPECT_EQ(call("scan_changes", "{}").body, "尚未掃描");
  EXPECT_EQ(call("cancel_scan", "{}").body, "null");
  Reply r = start();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, R"({"scanId":1,"root":)" + json(root.path()).dump() + "}");
  ASSERT_TRUE(wait_scan_threads_idle(20s));
  EXPECT_EQ(call("scan_changes", "{}").body, R"({"state":"none","prevAt":null,"prevBytes":null})");
  auto saved = read_index(index_dir(data.path()), root.path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->header.prev.has_value());
  EXPECT_TRUE(saved->header.honest);  // the totals job asked the link counts and rewrote the header

  test::write_text(root / "new/c.bin", std::string(3000, 'c'));
  r = start();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(json::parse(r.body)["scanId"], 2);
  ASSERT_TRUE(wait_scan_threads_idle(20s));
  json changes = json::parse(call("scan_changes", "{}").body);
  EXPECT_EQ(changes["state"], "ready");
  EXPECT_EQ(changes["prevAt"], saved->header.scannedAt);
  // Matches the first scan's 5000 + 2 bytes, not the second scan's larger total.
  EXPECT_EQ(changes["prevBytes"], 5002);
  EXPECT_EQ(changes["addedFiles"], 1);

  // The last event of each scan says done; ticks count up from 1.
  for (uint64_t id : {1, 2}) {
    auto events = recorder.of(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["tick"], 1);
    EXPECT_EQ(events.back()["done"], true);
    EXPECT_EQ(events.back()["cancelled"], false);
    // The last tick equals the number of events, so ticks ran 1, 2, … with none skipped.
    EXPECT_EQ(events.back()["tick"], events.size());
    EXPECT_EQ(events.back()["mode"], "walk");
  }
  EXPECT_EQ(recorder.of(2).back()["files"], 3);
}

// A file path and a missing path are both refused, and scan 1 stays loaded and uncancelled.
TEST_F(ScanCommands, RefusedStartsLeaveTheLoadedScan) {
  ASSERT_EQ(start().kind, Reply::Kind::Json);
  ASSERT_TRUE(wait_scan_threads_idle(20s));
  const std::string file = root / "small/b.txt";
  Reply r = call("start_scan", json{{"path", file}}.dump());
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "「" + file + "」是檔案，不是資料夾。請選擇資料夾。");
  r = call("start_scan", json{{"path", root / "missing"}}.dump());
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_NE(r.body.find("找不到"), std::string::npos) << r.body;
  auto session = current_session(state);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->scan_id, 1u);
  EXPECT_FALSE(session->shared->cancelled.load());
}

// Follow-ups can finish out of order. Once scan 3 owns the scan_changes slot, a follow-up for the
// replaced scan 2 must leave it alone.
TEST(Followup, OlderScanNeverOverwritesANewerComparison) {
  test::EnvGuard env;
  test::TempDir data, root;
  env.set("KORVELUND_DATA_DIR", data.path());
  test::write_text(root / "x/a", "aaaa");
  AppState state;
  auto make = [&] {
    auto s = scan_shared_new(root.path(), 0);
    // Clearing FLAG_PENDING on the root and finalizing gives a finished tree without walking the
    // disk.
    s->tree.nodes[0].flags &= static_cast<uint16_t>(~FLAG_PENDING);
    tree_finalize(s->tree);
    return s;
  };
  auto first = make();
  after_scan(state, first, 1, std::nullopt);  // the root's first save
  auto newer = make();
  install_scan(state, {newer, 3});
  after_scan(state, newer, 3, std::nullopt);
  EXPECT_EQ(scan_changes_for(state, 3).state, ScanChangesState::Ready);
  // A scan replaced before its follow-up ended must not take the slot back.
  after_scan(state, make(), 2, std::nullopt);
  EXPECT_EQ(scan_changes_for(state, 3).state, ScanChangesState::Ready);
  EXPECT_EQ(*state.scan_changes.scan_id, 3u);
}

}  // namespace
}  // namespace kv::app
