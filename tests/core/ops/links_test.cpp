/*
 * Tests link_groups, which turns selected folders of a Tree into per-group plans of files to
 * query, and measure_plans, which asks a query function for each planned file's link identity and
 * sums HonestCounts per group. Files with hard links outside the group count as shared, and files
 * that cannot be asked count as unknown. Large groups are split into an exact part and a sample. A
 * stop, a time limit or a failing query still returns counts, with unqueried bytes counted as
 * freed.
 */
#include "core/ops/links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

TEST(LinkCounts, HardLinksInsideAndOutsideAGroup) {
  test::TempDir tmp;
  const auto root = tmp.path();
  test::write_file(root / "both/a.bin", 1000);
  ASSERT_EQ(::link((root / "both/a.bin").c_str(), (root / "both/b.bin").c_str()), 0);
  test::write_file(root / "half/c.bin", 500);
  test::write_file(root / "half/plain.bin", 70);
  std::filesystem::create_directories(root / "outside");
  ASSERT_EQ(::link((root / "half/c.bin").c_str(), (root / "outside/d.bin").c_str()), 0);
  Tree t = test::build_tree(dir(root.string(), {dir("both", {file("a.bin", 1000), file("b.bin", 1000)}),
                                                dir("half", {file("c.bin", 500), file("plain.bin", 70),
                                                             file("gone.bin", 30), file("empty", 0)}),
                                                dir("outside", {file("d.bin", 500)})}));
  const uint32_t both = test::id_named(t, "both"), half = test::id_named(t, "half");
  // The third selection is empty and yields a plan whose counts are all zero.
  auto plans = link_groups(t, {{both}, {half}, {}});
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[1].files, 3u);  // the empty file is left out
  StatProgress progress;
  auto counts = measure_plans(plans, progress, stat_link_count);
  // Five queries in all: two in both and three in half; outside is not a selected group.
  EXPECT_EQ(progress.to_check.load(), 5u);
  EXPECT_EQ(progress.checked.load(), 5u);
  EXPECT_EQ(counts[0], (HonestCounts{2000, 1000, 1000, 2, 2, 2000, 0, 2, false, false}));
  // c.bin's other link is outside: shared. gone.bin cannot be asked: freed and unknown.
  EXPECT_EQ(counts[1], (HonestCounts{600, 100, 500, 3, 1, 500, 1, 3, false, false}));
  EXPECT_EQ(counts[2], HonestCounts{});
}

// 25,000 one-link files of the sizes 1 .. 25,000, asked through a counting query.
TEST(LinkCounts, BigGroupsAreSampled) {
  // Sizes 1 to 25,000 make the 2,000 largest files, 23,001 to 25,000, the exact part, and the
  // other 23,000 give an 18,000-file sample.
  std::vector<test::Spec> files;
  uint64_t listed = 0;
  for (int i = 1; i <= 25000; ++i) {
    files.push_back(file("f" + std::to_string(i), static_cast<uint64_t>(i)));
    listed += static_cast<uint64_t>(i);
  }
  Tree t = test::build_tree(dir("/r", {dir("g", std::move(files))}));
  auto plans = link_groups(t, {{1}});
  ASSERT_EQ(plans[0].exact.size(), 2000u);
  ASSERT_EQ(plans[0].sample.size(), 18000u);
  EXPECT_EQ(plans[0].exact[0].size, 25000u);
  // sampled_bytes is the listed total minus the exact part, the sum of 23,001 through 25,000,
  // leaving 1 + … + 23,000.
  EXPECT_EQ(plans[0].sampled_bytes, listed - (25000ull * 25001 / 2 - 23000ull * 23001 / 2));
  std::atomic<uint64_t> asked{0};
  uint64_t next_id = 0;
  // The atomic count and the mutex around next_id keep results correct if the query runs on
  // several threads; each file gets its own one-link identity, so every byte is freed.
  std::mutex m;
  StatProgress progress;
  auto counts = measure_plans(plans, progress, [&](const std::string&) {
    asked++;
    std::lock_guard g(m);
    return std::optional<LinkIdentity>(LinkIdentity{++next_id, 1});
  });
  // Only the 2,000 exact and 18,000 sampled files are asked, and sampling marks the result
  // estimated.
  EXPECT_EQ(asked.load(), 20000u);
  EXPECT_TRUE(counts[0].estimated);
  EXPECT_FALSE(counts[0].time_limit);
  EXPECT_EQ(counts[0].freed, listed);
  EXPECT_EQ(counts[0].checked, 20000u);

  // 20,001 files: the stride leaves the last rest file out.
  std::vector<test::Spec> more;
  for (int i = 0; i < 20001; ++i) more.push_back(file("m" + std::to_string(i), 1));
  Tree u = test::build_tree(dir("/r", {dir("g", std::move(more))}));
  auto p = link_groups(u, {{1}});
  EXPECT_EQ(p[0].exact.size(), 2000u);
  EXPECT_EQ(p[0].sample.size(), 18000u);
}

TEST(LinkCounts, StopAndTimeLimit) {
  std::vector<test::Spec> files;
  for (int i = 0; i < 500; ++i) files.push_back(file("f" + std::to_string(i), 10));
  Tree t = test::build_tree(dir("/r", {dir("g", std::move(files))}));
  auto plans = link_groups(t, {{1}});
  auto one_link = [](const std::string&) { return std::optional<LinkIdentity>(LinkIdentity{1, 1}); };
  {
    StatProgress stopped;
    stopped.stop = true;
    // stop is set before the call, so no file is asked and all 500 × 10 bytes are counted as
    // freed.
    auto c = measure_plans(plans, stopped, one_link);
    EXPECT_EQ(stopped.checked.load(), 0u);
    EXPECT_EQ(c[0].freed, 5000u);  // nothing asked: all unqueried bytes count as freed
    EXPECT_TRUE(c[0].time_limit);
    EXPECT_TRUE(c[0].estimated);
  }
  {
    StatProgress late;
    // A zero time limit against a 200 µs query ends the run early, after at least 50 files but not
    // all 500.
    auto c = measure_plans_timed(
        plans, late,
        [&](const std::string&) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return std::optional<LinkIdentity>(LinkIdentity{1, 1});
        },
        StatLimits{2, std::chrono::nanoseconds(0)});
    EXPECT_GE(late.checked.load(), 50u);
    EXPECT_LT(late.checked.load(), 500u);
    EXPECT_TRUE(c[0].time_limit);
    EXPECT_EQ(c[0].freed, 5000u);
  }
  {
    StatProgress failing;
    // A query that never answers leaves every file unknown; with no sampling, the result is not
    // estimated.
    auto c = measure_plans(plans, failing, [](const std::string&) { return std::optional<LinkIdentity>(); });
    EXPECT_EQ(c[0].unknown, 500u);
    EXPECT_EQ(c[0].freed, 5000u);
    EXPECT_FALSE(c[0].estimated);
  }
}

}  // namespace
}  // namespace kv
