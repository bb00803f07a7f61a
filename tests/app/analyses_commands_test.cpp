/*
 * Drives the analysis and owners commands through a Router with every command registered: first
 * with no scan installed, then on a small scan whose tree matches two real files written under a
 * temporary folder. Each request goes through call, which blocks until the dispatch callback
 * fulfils a promise. The owners job runs after its start command replies, so owners_wait polls
 * owners_status until it reports not running. load must run before any command that expects a
 * tree. Loading again installs a new scan id, and the last test uses that to check that an older
 * owners result stops being served.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "fixtures/small_tree.h"
#include "support.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::dir;
using test::file;

// Turns the callback-based dispatch into a blocking call; the lambda's reference to p stays valid
// only because this waits on the future before p goes out of scope.
Reply call(Router& r, std::string_view name, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

class AnalysesCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }

  // A scan of real files, so the owners job can ask the file system.
  void load() {
    // The files on disk have the same sizes as the built tree, 5 and 10 bytes, so the tree and the
    // real folder agree.
    test::write_text(tmp / "a.txt", "hello");
    test::write_text(tmp / "sub/b.log", "0123456789");
    auto shared = std::make_shared<ScanShared>();
    shared->root = tmp.path();
    shared->tree = test::build_tree(dir(tmp.path(), {file("a.txt", 5), dir("sub", {file("b.log", 10)})}));
    // A fresh id from take_scan_id marks this as a new scan; the last test depends on that to see
    // the older owners state dropped.
    install_scan(state, {shared, take_scan_id(state)});
  }

  // Polls up to 500 times, 10 ms apart, and returns the first status whose running flag is false;
  // a null status, as before any start, keeps it polling.
  nlohmann::json owners_wait() {
    for (int i = 0; i < 500; ++i) {
      Reply r = call(router, "owners_status", "{}");
      auto j = nlohmann::json::parse(r.body);
      if (!j.is_null() && !j["running"].get<bool>()) return j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "owners job never ended";
    return nullptr;
  }

  test::TempDir tmp;
  AppState state;
  // Declared after state, so members are built in that order and the router gets a fully
  // constructed AppState.
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

TEST_F(AnalysesCommands, ErrorsAndLimits) {
  for (const char* name : {"analysis_top", "analysis_ages", "analysis_types"})
    EXPECT_EQ(call(router, name, R"({"id":0,"limit":5})").body, "尚未掃描") << name;
  EXPECT_EQ(call(router, "owners_start", R"({"id":0})").body, "尚未掃描");
  // Before any owners job has started, the status is the JSON null.
  EXPECT_EQ(call(router, "owners_status", "{}").body, "null");
  load();
  // Each case pairs a command and body with the exact reply. Id 4 lies outside the four nodes
  // root, a.txt, sub and b.log (ids 0 to 3), and the out-of-range integers show each argument
  // being checked against its unsigned width.
  const struct {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"analysis_top", R"({"id":4,"limit":5})", "節點 4 不存在"},
      {"analysis_ages", R"({"id":4})", "節點 4 不存在"},
      {"analysis_types", R"({"id":4})", "節點 4 不存在"},
      {"long_paths", R"({"id":4,"limit":1})", "節點 4 不存在"},
      {"long_paths", R"({"id":0,"limit":6000})", R"({"total":0,"rows":[]})"},
      {"analysis_top", R"({"id":0,"limit":-1})",
       "invalid args `limit` for command `analysis_top`: invalid value: integer `-1`, expected u64"},
      {"analysis_top", R"({"id":0,"limit":1,"cat":300})",
       "invalid args `cat` for command `analysis_top`: invalid value: integer `300`, expected u8"},
      {"owner_files", R"({"owner":70000,"limit":1})",
       "invalid args `owner` for command `owner_files`: invalid value: integer `70000`, expected u16"},
      {"owner_files", R"({"owner":0,"limit":1})", "還沒有計算擁有者"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(router, c.name, c.body).body, c.want) << c.body;

  // A limit of 0 still yields one row, the larger b.log, with its folder given as the real sub
  // path.
  auto top = nlohmann::json::parse(call(router, "analysis_top", R"({"id":0,"limit":0})").body);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]["name"], "b.log");
  EXPECT_EQ(top[0]["folder"], tmp / "sub");
  EXPECT_EQ(
      nlohmann::json::parse(call(router, "analysis_top", R"({"id":0,"limit":10000,"age":null})").body).size(),
      2u);
  auto ages = nlohmann::json::parse(call(router, "analysis_ages", R"({"id":0})").body);
  // Five age buckets come back, and both files land in the last one.
  ASSERT_EQ(ages.size(), 5u);
  EXPECT_EQ(ages[4]["files"], 2);  // mtime 0
  auto types = nlohmann::json::parse(call(router, "analysis_types", R"({"id":0})").body);
  ASSERT_EQ(types.size(), 1u);
  // Only one type group comes back, and its first extension is log.
  EXPECT_EQ(types[0]["exts"][0]["ext"], "log");
}

TEST_F(AnalysesCommands, OwnersJobThroughTheRouter) {
  load();
  // owners_start replies null at once, so the result can only be read by polling the status.
  EXPECT_EQ(call(router, "owners_start", R"({"id":0})").body, "null");
  auto status = owners_wait();
  ASSERT_FALSE(status.is_null());
  // total and done both count the tree's two files.
  EXPECT_EQ(status["total"], 2);
  EXPECT_EQ(status["done"], 2);
  EXPECT_TRUE(status["elapsedMs"].is_number());
  // One owner row covers both files, since the same process wrote them.
  ASSERT_EQ(status["result"]["rows"].size(), 1u);
  EXPECT_EQ(status["result"]["rows"][0]["files"], 2);
  EXPECT_EQ(status["result"]["unreadable"], 0);
  // As with analysis_top, a limit of 0 returns one row, while 5000 returns both files.
  auto files = nlohmann::json::parse(call(router, "owner_files", R"({"owner":0,"limit":0})").body);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(call(router, "owner_files", R"({"owner":0,"limit":5000})").body).size(),
            2u);

  // Two starts: only the second is reported.
  call(router, "owners_start", R"({"id":1})");
  // The second start replaces the first, so the finished result's root is node 0, not node 1.
  call(router, "owners_start", R"({"id":0})");
  status = owners_wait();
  EXPECT_EQ(status["result"]["root"], 0);

  // An id outside the tree ends the job without a result.
  call(router, "owners_start", R"({"id":99})");
  // Node 99 does not exist: the job still ends, but with a null result, and owner_files then has
  // nothing to answer.
  status = owners_wait();
  EXPECT_TRUE(status["result"].is_null());
  EXPECT_EQ(call(router, "owner_files", R"({"owner":0,"limit":5})").body, "還沒有計算擁有者");

  // Another scan loaded: no status, and the old result's ids are not answered.
  call(router, "owners_start", R"({"id":0})");
  owners_wait();
  // Loading again installs a new scan id, so the status resets to null and the earlier result is
  // not served for the new tree.
  load();
  EXPECT_EQ(call(router, "owners_status", "{}").body, "null");
  EXPECT_EQ(call(router, "owner_files", R"({"owner":0,"limit":5})").body, "還沒有計算擁有者");
}

}  // namespace
}  // namespace kv::app
