#include "core/views/hiddenlinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

StatPlan plan_of(std::vector<std::pair<std::string, uint64_t>> exact,
                 std::vector<std::pair<std::string, uint64_t>> sample, uint64_t sampled_bytes) {
  StatPlan p;
  for (auto& [n, s] : exact) p.exact.push_back({n, s});
  for (auto& [n, s] : sample) p.sample.push_back({n, s});
  p.sampled_bytes = sampled_bytes;
  return p;
}

TEST(HiddenLinks, DoubleCountTable) {
  // The file name is its link count; "x" cannot be asked and counts one link.
  auto query = [](const std::string& name) -> std::optional<LinkIdentity> {
    if (name == "x") return std::nullopt;
    return LinkIdentity{1, static_cast<uint32_t>(std::stoul(name))};
  };
  struct Case {
    StatPlan plan;
    uint64_t want;
  } cases[] = {
      {plan_of({{"2", 1000}}, {}, 0), 500},
      {plan_of({{"3", 999}}, {}, 0), 666},
      {plan_of({{"1", 1000}, {"x", 50}}, {}, 0), 0},
      {plan_of({{"2", UINT64_MAX}}, {}, 0), UINT64_MAX / 2},
      // Sample: D = 50 of S = 200, scaled to rest 1001: round(250.25) = 250, plus E = 500.
      {plan_of({{"2", 1000}}, {{"2", 100}, {"1", 100}}, 1001), 750},
      // Half away from zero: D = 1 of S = 4, rest 2 -> 0.5 -> 1.
      {plan_of({}, {{"2", 2}, {"1", 2}}, 2), 1},
      {plan_of({{"2", 10}}, {{"1", 0}}, 7), 5},  // S = 0: the exact part only
  };
  for (const Case& c : cases) EXPECT_EQ(hardlink_double_count({c.plan}, query), c.want);
}

TEST(HiddenLinks, RealLinksAndTheCache) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "a", 3000);
  ASSERT_EQ(::link((tmp.path() / "a").c_str(), (tmp.path() / "b").c_str()), 0);
  ASSERT_EQ(::link((tmp.path() / "a").c_str(), (tmp.path() / "c").c_str()), 0);
  test::write_file(tmp.path() / "solo", 10);
  Tree t =
      test::build_tree(dir(tmp.str(), {file("a", 3000), file("b", 3000), file("c", 3000), file("solo", 10)}));
  auto plans = node_link_infos(t, {{0}});
  EXPECT_EQ(hidden_links_estimate(plans), 6000u);  // three names of one file: two counted more
  EXPECT_FALSE(hidden_link_cached(1, t.generation));
  hidden_link_store(1, t.generation, 6000);
  EXPECT_EQ(hidden_link_cached(1, t.generation), 6000u);
  EXPECT_FALSE(hidden_link_cached(1, t.generation + 1));
  EXPECT_FALSE(hidden_link_cached(2, t.generation));
}

}  // namespace
}  // namespace kv
