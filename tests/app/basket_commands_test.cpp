// basket_save, basket_restore, basket_summary and basket_honest through the router on a scanned
// temporary folder with a temporary data folder; and what delete planning takes from the count.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/edit.h"
#include "core/ops/basket.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Uses two temporary folders: disk holds the tree that gets scanned, and data is the app's data
// folder, so the basket file lands under data/basket.
class BasketCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the data folder at the temporary one and unsets the legacy override and the test
    // hooks, so each test starts without slowing hooks whatever the surrounding environment holds.
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    env.set("KORVELUND_TEST_HOOKS", std::nullopt);
    env.set("KORVELUND_TEST_SLOW_STAT_MS", std::nullopt);
    // The basket count job lives outside the fixture; clearing it first keeps a job left by an
    // earlier test from being picked up.
    basket_job_clear();
    register_all_commands(router);
    // Sizes of 100, 50, 7 and 30 bytes make the totals below traceable: proj holds 100 + 50 = 150,
    // and proj plus c.txt 180.
    test::write_text(disk / "root/proj/a.txt", std::string(100, 'a'));
    test::write_text(disk / "root/proj/sub/b.txt", std::string(50, 'b'));
    test::write_text(disk / "root/keep/k.txt", std::string(7, 'k'));
    test::write_text(disk / "root/c.txt", std::string(30, 'c'));
  }
  void scan() {
    // Scans the real folder with the app's rules, so the ids come from the scan and tests look
    // them up by path through id_of.
    auto fresh = scan_folder_with_rules(root());
    ASSERT_TRUE(fresh);
    shared = fresh->shared;
    install_scan(state, {shared, take_scan_id(state)});
  }
  std::string root() const { return disk / "root"; }
  // Reads the installed tree under tree_lock because command threads share it; value() throws if
  // the path is not in the tree.
  uint32_t id_of(const std::string& rel) {
    std::lock_guard l(shared->tree_lock);
    return find_path(shared->tree, root() + "/" + rel).value();
  }
  Reply call(std::string_view name, json args = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  json call_json(std::string_view name, json args = json::object()) {
    Reply r = call(name, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << " " << r.body;
    return r.kind == Reply::Kind::Json ? json::parse(r.body) : json();
  }
  // Polls basket_honest up to 2000 times, 5 ms apart, until it is ready, sending the same ids each
  // time so the same count is awaited.
  json honest_until_ready(const json& ids) {
    for (int i = 0; i < 2000; ++i) {
      json h = call_json("basket_honest", {{"ids", ids}});
      if (h["ready"] == true) return h;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never ready";
    return json();
  }
  // The file name is derived from the scanned root, so each root has its own basket file.
  std::string basket_file() const { return data / ("basket/" + basket_file_name(root())); }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  AppState state;
  // Declared after state, so the router is built on a fully constructed AppState.
  Router router{state, AppHandle{}, RouterThreads{2, 4}};
  std::shared_ptr<ScanShared> shared;
};

TEST_F(BasketCommands, EveryCommandNeedsAScan) {
  for (const char* name : {"basket_save", "basket_summary", "basket_honest"})
    EXPECT_EQ(call(name, {{"ids", json::array()}}).body, "尚未掃描") << name;
  EXPECT_EQ(call("basket_restore").body, "尚未掃描");
}

TEST_F(BasketCommands, SavesAndRestoresByPathWithGoneAndKeptCounted) {
  scan();
  EXPECT_EQ(call_json("basket_restore"), json::parse(R"({"ids":[],"missing":0,"kept":0})"));
  const uint32_t a = id_of("proj/a.txt"), c = id_of("c.txt"), k = id_of("keep/k.txt");
  test::StderrCapture err;
  // The ids hold a duplicate of a and an id outside the tree; the saved file keeps four paths, so
  // the duplicate stays and only the unknown id is dropped.
  EXPECT_EQ(call_json("basket_save", {{"ids", {a, c, a, k, 999999}}}), nullptr);
  const std::string saved = test::read_text(basket_file());
  // The saved JSON must start with the root and then a's path, in the order the ids were given.
  EXPECT_EQ(saved.rfind(
                "{\"root\":" + json(root()).dump() + ",\"paths\":[" + json(root() + "/proj/a.txt").dump(), 0),
            0u)
      << saved;
  EXPECT_EQ(json::parse(saved)["paths"].size(), 4u);

  // Tagging the keep folder is what makes k.txt count as kept on restore instead of coming back as
  // an id.
  EXPECT_EQ(call_json("set_tag", {{"ids", {id_of("keep")}}, {"kind", 1}}), 1);
  fs::remove(disk / "root/c.txt");
  scan();  // the next scan of the same root: ids are looked up again by path
  // Of the four saved paths, both copies of a come back as ids, c.txt is gone from disk and counts
  // as missing, and k.txt under the tagged folder counts as kept.
  EXPECT_EQ(call_json("basket_restore"),
            json({{"ids", {id_of("proj/a.txt"), id_of("proj/a.txt")}}, {"missing", 1}, {"kept", 1}}));
  const std::string log = err.text();
  EXPECT_NE(log.find("[basket] saved 4 items"), std::string::npos) << log;
  EXPECT_NE(log.find("[basket] restored 2 items, 1 gone, 1 kept"), std::string::npos) << log;
}

TEST_F(BasketCommands, ForeignOrDamagedFilesAreNoBasket) {
  scan();
  // A file saved for another root restores nothing and counts nothing as missing; a file for this
  // root whose path no longer resolves counts it as missing.
  test::write_text(basket_file(), R"({"root":"/other","paths":["/other/x"],"saved_at":1})");
  EXPECT_EQ(call_json("basket_restore"), json::parse(R"({"ids":[],"missing":0,"kept":0})"));
  test::write_text(basket_file(),
                   "{\"root\":" + json(root()).dump() + ",\"paths\":[\"/elsewhere\"],\"saved_at\":1}");
  EXPECT_EQ(call_json("basket_restore"), json::parse(R"({"ids":[],"missing":1,"kept":0})"));
}

TEST_F(BasketCommands, AnEmptySaveDeletesAndAFailedSaveSaysWhy) {
  scan();
  ASSERT_EQ(call_json("basket_save", {{"ids", {id_of("c.txt")}}}), nullptr);
  ASSERT_TRUE(fs::exists(basket_file()));
  test::StderrCapture err;
  // Saving an empty list removes the file, and the second empty save shows that removing a file
  // that is already gone still replies null.
  EXPECT_EQ(call_json("basket_save", {{"ids", json::array()}}), nullptr);
  EXPECT_EQ(call_json("basket_save", {{"ids", json::array()}}), nullptr);
  EXPECT_FALSE(fs::exists(basket_file()));
  EXPECT_NE(err.text().find("[basket] saved 0 items"), std::string::npos);

  fs::remove_all(data / "basket");
  // A plain file where the basket folder should be makes the save fail with a fixed error prefix,
  // and that file is left unchanged.
  test::write_text(data / "basket", "not a folder");
  const Reply r = call("basket_save", {{"ids", {id_of("c.txt")}}});
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body.rfind("無法儲存清理籃：", 0), 0u) << r.body;
  EXPECT_EQ(test::read_text(data / "basket"), "not a folder");
}

TEST_F(BasketCommands, SummaryKeepsTopLevelIdsOnly) {
  scan();
  const uint32_t proj = id_of("proj"), b = id_of("proj/sub/b.txt");
  // b lies under proj and proj is repeated, so only proj survives; 999999 is dropped, and the
  // total of 150 is proj's 100 + 50.
  json s = call_json("basket_summary", {{"ids", {b, proj, proj, 999999}}});
  EXPECT_EQ(s["ids"], json({proj}));
  EXPECT_EQ(s["total"], 150);
  ASSERT_EQ(s["rows"].size(), 1u);
  EXPECT_EQ(s["rows"][0]["name"], "proj");
  EXPECT_EQ(s["rows"][0]["folder"], root());
}

TEST_F(BasketCommands, OneCountPerSelectionAndTreeState) {
  scan();
  const uint32_t proj = id_of("proj"), c = id_of("c.txt"), b = id_of("proj/sub/b.txt");
  // The hooks slow each stat by 30 ms, so the job can be caught before it is ready.
  env.set("KORVELUND_TEST_HOOKS", "1");
  env.set("KORVELUND_TEST_SLOW_STAT_MS", "30");
  test::StderrCapture err;
  // The first request starts the job and answers at once with ready false and total 0.
  json first = call_json("basket_honest", {{"ids", {proj, c}}});
  // checked and toCheck stay 0 only until the job thread has set them.
  EXPECT_EQ(first["ready"], false);
  EXPECT_EQ(first["total"], 0);
  EXPECT_LE(first["checked"].get<uint64_t>(), first["toCheck"].get<uint64_t>());
  auto job = basket_job_current();
  uint64_t last = 0;
  json h;
  for (int i = 0; i < 400; ++i) {
    // The same selection, reordered, with a duplicate and with b already under proj, maps to the
    // same job: checked only grows, and the job object stays the one first started.
    h = call_json("basket_honest", {{"ids", {c, proj, b, c}}});
    EXPECT_GE(h["checked"].get<uint64_t>(), last);
    last = h["checked"];
    if (h["ready"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(basket_job_current(), job);
  // The three checked files are proj's a.txt and b.txt plus c.txt: 100 + 50 + 30 = 180, all freed
  // and none shared.
  EXPECT_EQ(
      h,
      json::parse(
          R"({"ready":true,"total":180,"freed":180,"shared":0,"estimated":false,"checked":3,"toCheck":3})"));
  {
    std::lock_guard l(shared->tree_lock);
    // Changing the tree makes the next request start a new job; without b the total becomes 100 +
    // 30 = 130.
    remove_node(shared->tree, b);
  }
  EXPECT_EQ(call_json("basket_honest", {{"ids", {proj, c}}})["ready"], false);
  EXPECT_NE(basket_job_current(), job);
  EXPECT_EQ(honest_until_ready({proj, c})["total"], 130);
  const std::string log = err.text();
  // Each job logs one listing line, so exactly two lines means the three different selections ran
  // only two jobs.
  size_t lines = 0;
  for (size_t at = log.find("[basket] listed"); at != std::string::npos;
       at = log.find("[basket] listed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;

  env.set("KORVELUND_TEST_SLOW_STAT_MS", std::nullopt);
  // An empty selection still finishes ready, with every figure zero.
  EXPECT_EQ(
      honest_until_ready(json::array()),
      json::parse(
          R"({"ready":true,"total":0,"freed":0,"shared":0,"estimated":false,"checked":0,"toCheck":0})"));
}

TEST_F(BasketCommands, AnUnfinishedTreeGetsZerosAndNoJob) {
  scan();
  {
    std::lock_guard l(shared->tree_lock);
    // With the tree marked unfinished, basket_honest answers all zeros with ready false and starts
    // no job.
    shared->tree.complete = false;
  }
  EXPECT_EQ(
      call_json("basket_honest", {{"ids", {id_of("proj")}}}),
      json::parse(
          R"({"ready":false,"total":0,"freed":0,"shared":0,"estimated":false,"checked":0,"toCheck":0})"));
  EXPECT_EQ(basket_job_current(), nullptr);
}

TEST_F(BasketCommands, DeletePlanningUsesAFinishedCount) {
  scan();
  const uint32_t proj = id_of("proj"), c = id_of("c.txt");
  json plan = call_json("plan_delete", {{"ids", {proj, c}}});
  // Until a count has finished, the plan leaves freed null; after a count for the same selection
  // in another order, it takes 180 freed and 0 shared from it.
  EXPECT_TRUE(plan["freed"].is_null());
  honest_until_ready({c, proj});
  plan = call_json("plan_delete", {{"ids", {proj, c}}});
  EXPECT_EQ(plan["freed"], 180);
  EXPECT_EQ(plan["shared"], 0);
}

}  // namespace
}  // namespace kv::app
