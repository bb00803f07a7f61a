/*
 * Checks the background job that counts what rule groups would free: one job per key, replacement
 * of a stale job, keep-tag filtering, and merging counts under each rule's id.
 */
#include "core/rules/honest.h"

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

TEST(HonestJob, OneJobPerKeyAndAReplacedJobNeverPublishes) {
  test::TempDir tmp;
  std::vector<test::Spec> many;
  // 60000 .pyc files of 10 bytes each give 600000 listed bytes.
  for (int i = 0; i < 60000; ++i) many.push_back(file("m" + std::to_string(i) + ".pyc", 10));
  Tree big = test::build_tree(dir(tmp.str(), {dir("__pycache__", std::move(many))}));
  Tree copy = big;
  auto first = honest_job_start(1, std::move(big));
  EXPECT_EQ(honest_job_start(1, copy), first);  // same key: the same job
  // A changed tags_seen_version makes the job for the same key stale.
  copy.tags_seen_version += 1;                  // a keep mark was saved meanwhile
  auto second = honest_job_start(1, copy);
  EXPECT_NE(second, first);
  // Starting the replacement sets the old job's stop flag.
  EXPECT_TRUE(first->progress.stop.load());
  honest_job_wait(*first);
  honest_job_wait(*second);
  EXPECT_FALSE(first->running.load());
  // result is read under result_lock; the replaced job left it empty.
  std::lock_guard g1(first->result_lock);
  EXPECT_FALSE(first->result);
  std::lock_guard g2(second->result_lock);
  ASSERT_TRUE(second->result);
  const HonestCounts& c = second->result->at("pycache");
  EXPECT_EQ(c.listed, 600000u);
  EXPECT_EQ(c.freed, 600000u);  // the files are not there: counted as freed and unknown
  EXPECT_EQ(c.unknown, 20000u);
  EXPECT_TRUE(c.estimated);
  EXPECT_EQ(honest_job_current(), second);
}

TEST(HonestJob, KeepTaggedNodesAreLeftOut) {
  TagMap tags{{3, TAG_KEEP}, {4, TAG_REVIEW}};
  EXPECT_TRUE(keep_tag_filter(tags, 3));
  EXPECT_FALSE(keep_tag_filter(tags, 4));
  EXPECT_FALSE(keep_tag_filter(tags, 5));
  // Each group lists item ids and a rule index (4 and 0 here). Counts go to groups in order and
  // merge under each rule's id; the third count has no group.
  std::vector<RuleGroup> groups{{{5, 6}, 4, 0}, {{7}, 0, 0}};
  const auto& rules = cleanup_rules();
  auto merged = honest_merge(groups, {HonestCounts{1}, HonestCounts{2}, HonestCounts{3}}, rules);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at(rules[4].id).listed, 1u);
  EXPECT_EQ(merged.at(rules[0].id).listed, 2u);
  EXPECT_EQ(honest_items(groups), (std::vector<std::vector<uint32_t>>{{5, 6}, {7}}));
}

}  // namespace
}  // namespace kv
