/*
 * Runs the search command and its query reader without a live host. call sends a body through
 * Router::dispatch under the name search and waits on a promise for the Reply handed to the
 * callback. The fixture registers every command on a Router over its own AppState, and load
 * installs a small tree rooted at /r as the current scan. Tests that expect rows must call load
 * first, because before it the command reports that nothing is scanned.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/query.h"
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

// The callback may run on a router thread, and the promise carries its Reply back. A reply that
// takes over 10 s fails the expectation.
Reply call(Router& r, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch("search", std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(QueryReader, FormsAndRefusals) {
  const auto read = [](const char* text) { return query_from_json(nlohmann::json::parse(text)); };
  // Comparing by query_debug_text means every field of the parsed Query must equal the default.
  EXPECT_EQ(query_debug_text(*read("{}")), query_debug_text(Query{}));
  EXPECT_EQ(query_debug_text(*read("[]")), query_debug_text(Query{}));
  EXPECT_EQ(read(R"(["abc"])")->text, "abc");
  EXPECT_EQ(read(R"({"category":null,"unknown":1})")->category, std::nullopt);
  // A 14-element positional array is refused with a length error.
  EXPECT_EQ(read("[1,2,3,4,5,6,7,8,9,10,11,12,13,14]").error(),
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(read(R"("x")").error(), "invalid type: string \"x\", expected struct Query");
  // A null text, an out-of-range category, a fractional size, a number given for a flag, a
  // negative limit, 256 in cats and a number in exts are each refused.
  for (const char* bad : {R"({"text":null})", R"({"category":300})", R"({"minSize":1.5})",
                          R"({"filesOnly":1})", R"({"limit":-1})", R"({"cats":[256]})", R"({"exts":[1]})"})
    EXPECT_FALSE(read(bad)) << bad;
}

class SearchCommand : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }
  void load() {
    auto shared = std::make_shared<ScanShared>();
    shared->root = "/r";
    // report.txt is 30 bytes, Reports holds x.bin at 5, and other.bin is 100.
    shared->tree = test::build_tree(
        dir("/r", {file("report.txt", 30), dir("Reports", {file("x.bin", 5)}), file("other.bin", 100)}));
    install_scan(state, {shared, take_scan_id(state)});
  }
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

TEST_F(SearchCommand, RanksRowsAndLogsTheTextAsTyped) {
  EXPECT_EQ(call(router, R"({"query":{}})").body, "尚未掃描");
  EXPECT_EQ(call(router, "{}").body, "command search missing required key query");
  load();
  test::StderrCapture err;
  // The text has spaces and a capital R, yet matches report.txt and Reports. totalSize is 30 + 5 =
  // 35, and the log keeps the text with its spaces.
  Reply r = call(router, R"({"query":{"text":"  Report "}})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["totalSize"], 35);
  EXPECT_TRUE(j["elapsedMs"].is_number());
  ASSERT_EQ(j["rows"].size(), 2u);
  EXPECT_EQ(j["rows"][0]["name"], "report.txt");
  EXPECT_EQ(j["rows"][1]["name"], "Reports");
  EXPECT_EQ(j["rows"][0]["folder"], "/r");
  EXPECT_NE(err.text().find("[search] \"  Report \" -> 2 hits in "), std::string::npos);
  EXPECT_EQ(call(router, R"({"query":[1]})").body,
            "invalid args `query` for command `search`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace kv::app
