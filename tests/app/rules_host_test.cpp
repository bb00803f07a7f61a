// The clean-up rules through the test host: what a finished scan saves as reclaimable.
#include <gtest/gtest.h>

#include <string>

#include "app/host_client.h"
#include "app/support.h"

namespace kv::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Needs the separately built test host and skips when it is absent. Reclaimable is the sum of
// node_modules, __pycache__ and log bytes: 3000 + 700 + 2097152 = 2100852. The .git pack is left
// out.
TEST(RulesThroughHost, SavedReclaimableCountsTheSafeAndReviewGroups) {
  test::Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  test::TempDir fixture;
  test::write_text(fixture / "site/package.json", "{}");
  test::write_text(fixture / "site/yarn.lock", "#");
  test::write_text(fixture / "site/node_modules/dep/index.js", std::string(3000, 'n'));
  test::write_text(fixture / "py/__pycache__/m.pyc", std::string(700, 'p'));
  test::write_text(fixture / "logs/app.log", std::string(2 * 1024 * 1024, 'l'));
  test::write_text(fixture / "repo/.git/objects/pack", std::string(5000, 'g'));  // risky: not counted
  host.listen();
  ASSERT_TRUE(host.connected());
  // The first scan on a new host gets scanId 1, which done_of(1) then waits for.
  ASSERT_EQ(host.call_json("start_scan", {{"path", fixture.path()}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(test::done_of(1))) << host.log();
  // poll repeats saved_indexes until the predicate holds, rather than trusting one listing taken
  // right after the done event.
  json saved = host.poll("saved_indexes", [](const json& v) { return v.is_array() && !v.empty(); });
  ASSERT_EQ(saved.size(), 1u) << host.log();
  EXPECT_EQ(saved[0]["reclaimable"], 3000 + 700 + 2 * 1024 * 1024);
}

}  // namespace
}  // namespace kv::app
