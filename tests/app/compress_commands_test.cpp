// The compression commands through the router: refusals, the status while a slowed job runs, the end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs on one scan of six 9-byte files, so every count below is 6 files, and done reaches 6 * 9 =
// 54.
TEST(CompressCommands, StatusFromNothingToFilled) {
  test::TempDir tmp;
  test::EnvGuard env;
  env.set("KORVELUND_DATA_DIR", tmp / "data");
  env.set("KORVELUND_TEST_HOOKS", "1");
  // With the test hooks on, each file's compression is slowed by 100 ms, so the first status still
  // sees the job running.
  env.set("KORVELUND_TEST_SLOW_COMPRESS_MS", "100");
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  register_all_commands(router);
  // A blocking call that returns only the body; the promise is held by reference, which holds only
  // because the call waits before returning.
  auto call = [&](std::string_view name, json args = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get().body;
  };
  EXPECT_EQ(call("compress_status"), "null");
  EXPECT_EQ(call("compress_estimate", {{"id", 0}}), "尚未掃描");
  for (int i = 0; i < 6; ++i) test::write_text(tmp / ("root/docs/f" + std::to_string(i)), "some text");
  auto fresh = scan_folder_with_rules(tmp / "root");
  ASSERT_TRUE(fresh);
  install_scan(state, {fresh->shared, take_scan_id(state)});
  uint32_t docs = 0, file = 0;
  {
    std::lock_guard l(fresh->shared->tree_lock);
    docs = find_path(fresh->shared->tree, tmp / "root/docs").value();
    file = find_path(fresh->shared->tree, tmp / "root/docs/f0").value();
  }
  // A file id is refused because only folders are compressed, and an id outside the tree gets the
  // not-found text.
  EXPECT_EQ(call("compress_start", {{"id", file}, {"on", true}}), "只能壓縮資料夾");
  EXPECT_EQ(call("compress_start", {{"id", 99999}, {"on", true}}), "節點 99999 不存在");
  // The estimate counts all six files and samples every one of them.
  json e = json::parse(call("compress_estimate", {{"id", docs}}));
  EXPECT_EQ(e["files"], 6);
  EXPECT_EQ(e["sampledFiles"], 6);

  // Right after a start, the status shows running with no elapsed time and no result yet.
  ASSERT_EQ(call("compress_start", {{"id", docs}, {"on", true}}), "null");
  json s = json::parse(call("compress_status"));
  EXPECT_TRUE(s["running"].get<bool>());
  EXPECT_TRUE(s["elapsedMs"].is_null());
  EXPECT_TRUE(s["result"].is_null());
  // Polls up to 200 times, 50 ms apart, until the job stops running.
  for (int i = 0; i < 200 && s["running"].get<bool>(); ++i) {
    std::this_thread::sleep_for(50ms);
    s = json::parse(call("compress_status"));
  }
  ASSERT_FALSE(s["running"].get<bool>());
  EXPECT_TRUE(s["elapsedMs"].is_number());
  EXPECT_EQ(s["result"]["files"], 6);
  // The temporary folder is not btrfs here (else nothing fails).
  if (s["result"]["failed"] == 6) EXPECT_EQ(s["result"]["failures"].size(), 5u);
  EXPECT_EQ(s["done"], 6 * 9);

  // A second job that turns compression off is cancelled at once, and its result still reports all
  // six files along with the cancelled flag.
  ASSERT_EQ(call("compress_start", {{"id", docs}, {"on", false}}), "null");
  EXPECT_EQ(call("compress_cancel"), "null");
  for (int i = 0; i < 200 && json::parse(call("compress_status"))["running"].get<bool>(); ++i)
    std::this_thread::sleep_for(50ms);
  s = json::parse(call("compress_status"));
  EXPECT_TRUE(s["result"]["cancelled"].get<bool>());
  EXPECT_EQ(s["result"]["files"], 6);
}

}  // namespace
}  // namespace kv::app
