// plan_delete, delete_items, cancel_delete and the trash commands through the router on a scanned
// temporary folder, with the trash under a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/history.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/tree.h"
#include "core/ops/basket.h"
#include "fixtures/tmpfs_mount.h"
#include "platform/trash.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Collects every emitted event and its payload under a lock, so emits from other threads and reads
// by the test do not race; on_event lets a test react as each event arrives.
struct Recorder : EventSink {
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard l(lock);
    events.emplace_back(std::string(event), std::string(payload));
    if (on_event) on_event(event);
  }
  // Returns a copy, so the test can walk it while more events arrive.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard l(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<void(std::string_view)> on_event;
};

class DeleteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    // XDG_DATA_HOME under data puts the trash inside the temporary folder, where the test later
    // finds the .trashinfo file.
    env.set("XDG_DATA_HOME", data.path() + "/xdg");
    env.set("KORVELUND_TEST_HOOKS", std::nullopt);
    basket_job_clear();
    register_all_commands(router);
    // Sizes of 100, 50, 10 and 5 bytes: dir holds 15, and dir plus a.txt 115.
    test::write_text(disk / "root/a.txt", std::string(100, 'a'));
    test::write_text(disk / "root/b.txt", std::string(50, 'b'));
    test::write_text(disk / "root/dir/inner.txt", std::string(10, 'i'));
    test::write_text(disk / "root/dir/more/deep.txt", std::string(5, 'd'));
  }

  void scan() {
    auto fresh = scan_folder_with_rules(root());
    ASSERT_TRUE(fresh);
    shared = fresh->shared;
    install_scan(state, {shared, take_scan_id(state)});
  }
  std::string root() const { return disk / "root"; }
  uint32_t id_of(const std::string& rel) {
    std::lock_guard l(shared->tree_lock);
    return find_path(shared->tree, root() + "/" + rel).value();
  }
  bool in_tree(const std::string& rel) {
    std::lock_guard l(shared->tree_lock);
    return find_path(shared->tree, root() + "/" + rel).has_value();
  }
  Reply call(std::string_view name, json args) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  json call_json(std::string_view name, json args) {
    Reply r = call(name, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    return r.kind == Reply::Kind::Json ? json::parse(r.body) : json();
  }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  Recorder events;
  AppState state;
  // The router emits into events, which is declared before it and so built first.
  Router router{state, AppHandle{&events, {}}, RouterThreads{2, 4}};
  std::shared_ptr<ScanShared> shared;
};

TEST_F(DeleteCommands, PlansWithoutTouchingAnything) {
  EXPECT_EQ(call("plan_delete", {{"ids", json::array()}}).body, "尚未掃描");
  scan();
  // An empty selection still gives a full plan: empty lists, zero totals, and freed and shared
  // null because no count has run.
  EXPECT_EQ(
      call("plan_delete", {{"ids", json::array()}}).body,
      R"({"ids":[],"total":0,"rows":[],"blocked":[],"drive":"","bin":{"items":0,"bytes":0,"capacity":null,"disabled":false},"tooBigForBin":[],"closeApps":[],"freed":null,"shared":null})");
  const uint32_t dir = id_of("dir"), inner = id_of("dir/inner.txt"), a = id_of("a.txt");
  // inner lies under dir, dir repeats and 99999 is unknown, so only dir and a stay; the total is
  // 15 + 100 = 115, and planning leaves the files on disk.
  json plan = call_json("plan_delete", {{"ids", {inner, dir, a, dir, 99999}}});
  EXPECT_EQ(plan["ids"], json({dir, a}));
  EXPECT_EQ(plan["total"], 115);
  EXPECT_EQ(plan["rows"].size(), 2u);
  EXPECT_EQ(plan["drive"], mount_point_of(root()));
  EXPECT_TRUE(plan["freed"].is_null());
  EXPECT_TRUE(fs::exists(disk / "root/a.txt"));

  // With the bin hook, capacity is taken from the second value: at 100 the 100-byte a.txt just
  // fits, and at 99 it is listed as too big while dir's 15 bytes still fit.
  env.set("KORVELUND_TEST_HOOKS", "1");
  env.set("KORVELUND_TEST_BIN", "5000000,100");
  plan = call_json("plan_delete", {{"ids", {dir, a}}});
  EXPECT_EQ(plan["bin"]["capacity"], 100);
  EXPECT_EQ(plan["tooBigForBin"], json::array());  // 100 bytes fit exactly, the folder's 15 too
  env.set("KORVELUND_TEST_BIN", "5000000,99");
  EXPECT_EQ(call_json("plan_delete", {{"ids", {dir, a}}})["tooBigForBin"], json({a}));
}

TEST_F(DeleteCommands, AMountPointIsRefusedByItsProtectionVerdict) {
  // A tmpfs mounted inside the tree is a mount point: planning moves it to blocked, and deleting
  // it anyway fails with the same reason, keeps its file and writes no history.
  test::TmpfsMount mount(disk / "root/mnt");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount.why();
  test::write_text(disk / "root/mnt/kept.txt", "kept");
  scan();
  const uint32_t mnt = id_of("mnt"), a = id_of("a.txt");
  json plan = call_json("plan_delete", {{"ids", {mnt, a}}});
  EXPECT_EQ(plan["ids"], json({a}));
  ASSERT_EQ(plan["blocked"].size(), 1u);
  EXPECT_EQ(plan["blocked"][0]["id"], mnt);
  EXPECT_FALSE(plan["blocked"][0]["warnOnly"].get<bool>());
  json report = call_json("delete_items", {{"ids", {mnt}}, {"permanent", true}});
  ASSERT_EQ(report["failed"].size(), 1u);
  EXPECT_EQ(report["failed"][0]["reason"], plan["blocked"][0]["reason"]);
  EXPECT_EQ(test::read_text(disk / "root/mnt/kept.txt"), "kept");
  EXPECT_TRUE(history_entries().empty());
}

TEST_F(DeleteCommands, RecyclesUpdatesTheTreeAndRecordsTheHistory) {
  scan();
  const uint32_t a = id_of("a.txt"), b = id_of("b.txt");
  test::StderrCapture err;
  // Recycling reports freeBefore as null, while the permanent delete further down reports free
  // space both before and after.
  json report = call_json("delete_items", {{"ids", {a, b}}, {"permanent", false}});
  std::string log = err.text();
  EXPECT_EQ(report["done"], 2);
  EXPECT_EQ(report["bytes"], 150);
  EXPECT_TRUE(report["freeBefore"].is_null());
  EXPECT_EQ(report["drive"], mount_point_of(root()));
  EXPECT_EQ(report["bin"]["items"], 2);
  EXPECT_FALSE(in_tree("a.txt"));
  // The .trashinfo file shows the item went into the XDG trash layout under XDG_DATA_HOME.
  EXPECT_TRUE(fs::exists(data.path() + "/xdg/Trash/info/a.txt.trashinfo"));
  EXPECT_NE(log.find("[delete] recycled 2 items, 150 bytes, 0 failed, 0 partial, 0 stopped in "),
            std::string::npos)
      << log;
  auto entry = history_entries().at(0);
  EXPECT_EQ(entry.kind, "recycle");
  EXPECT_EQ(entry.note, "2 項完成");
  EXPECT_EQ(entry.items.at(0).path, root() + "/a.txt");
  EXPECT_TRUE(entry.started);
  auto all = events.taken();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "delete-progress");
  json last = json::parse(all.back().second);
  EXPECT_EQ(last["done"], 2);
  EXPECT_EQ(last["total"], 2);
  // Payload keys are written in byte order, so current comes before done and total.
  EXPECT_EQ(all.back().second.substr(0, 10), R"({"current")");  // keys in byte order

  // The restore puts both back.
  EXPECT_EQ(call_json("history_restore", {{"id", entry.id}}), "已從垃圾桶還原 2 項");
  EXPECT_EQ(test::read_text(disk / "root/a.txt"), std::string(100, 'a'));

  // After the restore, the bin for that mount is empty again; emptying it logs the mount, and a
  // path that is not the mount point gets an error text.
  EXPECT_EQ(call_json("recycle_bin_info", {{"root", mount_point_of(root())}})["items"], 0);
  test::StderrCapture err2;
  EXPECT_EQ(call("empty_recycle_bin", {{"root", mount_point_of(root())}}).body, "null");
  EXPECT_NE(err2.text().find("[recycle-bin] empty " + mount_point_of(root())), std::string::npos);
  EXPECT_EQ(call("empty_recycle_bin", {{"root", root()}}).body, "清空垃圾桶失敗（0x80070057）");
}

TEST_F(DeleteCommands, APermanentPartialFolderIsRescannedIntoTheTree) {
  // The mount inside dir cannot be removed, so dir ends partial with one file left; the rescan
  // keeps dir/mnt in the tree and drops what was deleted.
  test::TmpfsMount mount(disk / "root/dir/mnt");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount.why();
  test::write_text(disk / "root/dir/mnt/kept.txt", "kept");
  scan();
  json report = call_json("delete_items", {{"ids", {id_of("dir"), id_of("a.txt")}}, {"permanent", true}});
  EXPECT_EQ(report["done"], 1);
  ASSERT_EQ(report["partial"].size(), 1u);
  EXPECT_EQ(report["partial"][0]["filesLeft"], 1);
  EXPECT_TRUE(report["freeBefore"].is_number());
  EXPECT_TRUE(report["freeAfter"].is_number());
  // freedEstimate sums the selected sizes, 100 for a.txt plus dir's 15, even though part of dir
  // stayed.
  EXPECT_EQ(report["freedEstimate"], 100 + 15);
  EXPECT_TRUE(in_tree("dir/mnt"));
  EXPECT_FALSE(in_tree("dir/inner.txt"));
  EXPECT_FALSE(in_tree("dir/more"));
  // a.txt counts as done and dir as failed; a permanent deletion is recorded as kind delete, while
  // recycling is recorded as recycle.
  EXPECT_EQ(history_entries().at(0).note, "1 項完成，1 項失敗");
  EXPECT_EQ(history_entries().at(0).kind, "delete");
}

TEST_F(DeleteCommands, StopLeavesTheRestAndEveryRunningDeletionHearsIt) {
  env.set("KORVELUND_TEST_HOOKS", "1");
  // The fake recycle hook makes each item take 300 ms, so the cancel sent after 100 ms lands while
  // the first folder is under way.
  env.set("KORVELUND_FAKE_RECYCLE", data.path() + "/fake");
  env.set("KORVELUND_FAKE_RECYCLE_MS", "300");
  for (int i = 0; i < 6; ++i) test::write_text(disk / ("root/many/d" + std::to_string(i) + "/f"), "x");
  scan();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(id_of("many/d" + std::to_string(i)));
  std::promise<Reply> p;
  router.dispatch("delete_items", json{{"ids", ids}, {"permanent", false}}.dump(),
                  [&](Reply r) { p.set_value(std::move(r)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(call("cancel_delete", json::object()).body, "null");
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  json report = json::parse(f.get().body);
  // Folders go one at a time: the one under way finishes, the others stay.
  EXPECT_EQ(report["done"], 1);
  EXPECT_EQ(report["stopped"].size(), 5u);
  // Each stopped folder holds one 1-byte file, so five stopped folders give 5 bytes, and history
  // records only the one that was done.
  EXPECT_EQ(report["stoppedBytes"], 5);
  EXPECT_TRUE(fs::exists(disk / "root/many/d5/f"));
  EXPECT_EQ(history_entries().at(0).items.size(), 1u);
  bool stopping = false;
  // The last delete-stopping event carries true.
  for (auto& [name, payload] : events.taken())
    if (name == "delete-stopping") stopping = payload == "true";
  EXPECT_TRUE(stopping);

  // A stop while nothing runs does not stop the next deletion.
  EXPECT_EQ(call("cancel_delete", json::object()).body, "null");
  // With the delay set to zero, the next deletion runs straight through and completes.
  env.set("KORVELUND_FAKE_RECYCLE_MS", "0");
  json next = call_json("delete_items", {{"ids", {id_of("b.txt")}}, {"permanent", false}});
  EXPECT_EQ(next["done"], 1);
}

}  // namespace
}  // namespace kv::app
