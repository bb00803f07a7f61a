/*
 * Tests the sunburst command through a router: the no-scan text, argument errors, and the arcs
 * returned for a small tree. In that tree folder d holds 60 of the root's 100 bytes. call
 * dispatches one request and waits up to ten seconds for the reply.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "fixtures/small_tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::dir;
using test::file;

Reply call(Router& r, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch("sunburst", std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(SunburstCommand, ArgumentsAndAnswers) {
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  register_all_commands(router);
  EXPECT_EQ(call(router, R"({"id":0,"depth":2,"metric":"size"})").body, "尚未掃描");
  auto shared = std::make_shared<ScanShared>();
  shared->root = "/r";
  shared->tree = test::build_tree(dir("/r", {dir("d", {file("a", 60)}), file("b", 40)}));
  install_scan(state, {shared, take_scan_id(state)});
  // Each body with the exact error text expected for it.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"id":4,"depth":2,"metric":"size"})", "找不到這個資料夾"},
      {R"({"id":0,"depth":256,"metric":"size"})",
       "invalid args `depth` for command `sunburst`: invalid value: integer `256`, expected u8"},
      {R"({"id":0,"depth":2})", "command sunburst missing required key metric"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(router, c.body).body, c.want) << c.body;
  // Depth 0 and an empty metric are accepted and still give the two top-level arcs.
  auto arcs = nlohmann::json::parse(call(router, R"({"id":0,"depth":0,"metric":""})").body);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0]["name"], "d");
  // d covers 60 of 100 bytes, so its arc ends at 0.6 and b's arc begins there.
  EXPECT_FLOAT_EQ(arcs[0]["a1"].get<float>(), 0.6f);
  EXPECT_FLOAT_EQ(arcs[1]["a0"].get<float>(), 0.6f);
  // Depth 9 also reaches a inside d, giving three arcs.
  EXPECT_EQ(nlohmann::json::parse(call(router, R"({"id":0,"depth":9,"metric":"size"})").body).size(), 3u);
}

}  // namespace
}  // namespace kv::app
