/*
 * Tests how duplicate groups are split into user and program-copy groups by folder class, paged
 * into JSON rows, sorted by waste, and reported as status JSON and summary text. The fixture tree
 * has "windows" and "home" folders holding copies of the same sizes.
 */
#include "core/dupes/dupespage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model/categories.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

TEST(DupesSplit, CopiesOfProgramsAreSetApart) {
  using namespace test;
  Tree t =
      build_tree(dir("/", {dir("windows", {file("a.dll", 1000), file("b.dll", 500)}),
                           dir("home", {file("a.dll", 1000), file("c.dll", 1000), file("b.dll", 500)})}));
  const uint32_t win = id_named(t, "windows");
  // The code relies on build_tree giving the children of a folder consecutive ids in the order
  // listed.
  const uint32_t locked_a = t.nodes[win].first_child, locked_b = locked_a + 1;
  const uint32_t home = id_named(t, "home");
  const uint32_t ha = t.nodes[home].first_child, hc = ha + 1, hb = ha + 2;
  auto map = folder_class_map(t, 0);
  // folder_class_map gives class 2 to the file under windows. The split below uses that class to
  // tell locked copies apart.
  ASSERT_EQ(map[locked_a], 2);

  std::vector<DupeGroup> found = {{{locked_a, ha, hc}, {}, 1000, 2000}, {{locked_b, hb}, {}, 500, 500}};
  // Group a keeps two copies outside windows, so it stays a user group: the locked copy moves to
  // the end and into locked, and waste becomes 1000 × (2 − 1). Group b has only hb outside
  // windows, so it goes to program with its waste unchanged.
  DupesSplit split = dupes_split_program(found, map);
  ASSERT_EQ(split.user.size(), 1u);
  EXPECT_EQ(split.user[0].ids, (std::vector<uint32_t>{ha, hc, locked_a}));
  EXPECT_EQ(split.user[0].locked, (std::vector<uint32_t>{locked_a}));
  EXPECT_EQ(split.user[0].wasted, 1000u);
  ASSERT_EQ(split.program.size(), 1u);
  EXPECT_EQ(split.program[0].ids, (std::vector<uint32_t>{locked_b, hb}));
  EXPECT_EQ(split.program[0].wasted, 500u);

  auto page = nlohmann::json::parse(dupes_groups_json(dupes_group_page(split.user, 0, 10, t, map)));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["lockedWhy"], nlohmann::json({"已安裝的程式或系統"}));
  EXPECT_EQ(page[0]["rows"].size(), 3u);
  // Rows start with the home copies, since the locked copy was moved to the end.
  EXPECT_EQ(page[0]["rows"][0]["folder"], "/home");
  EXPECT_EQ(page[0]["locked"], nlohmann::json({locked_a}));

  // Paging: past the end or a zero limit is empty; a group that lost copies is dropped but counted.
  EXPECT_TRUE(dupes_group_page(split.user, 1, 10, t, map).empty());
  EXPECT_TRUE(dupes_group_page(split.user, 0, 0, t, map).empty());
  std::vector<DupeGroup> two = {{{ha, locked_a}, {}, 1000, 1000}, {{locked_b, hb}, {}, 500, 500}};
  mark_removed(t, home);
  // With home removed, each group keeps one live copy at most. Both are dropped from the page,
  // even though the limit covers them.
  EXPECT_TRUE(dupes_group_page(two, 0, 1, t, map).empty());
  EXPECT_EQ(dupes_group_page(two, 0, 2, t, map).size(), 0u);
  // An id one past the last node gives empty text.
  EXPECT_EQ(locked_kind_text(map, t.size()), "");
}

TEST(DupesSplit, SortIsStableByWaste) {
  std::vector<DupeGroup> g;
  // The wastes cycle 0, 100, 200, so ten groups share each value. Ties must keep the insertion
  // order, which is ascending ids[0].
  for (uint32_t i = 0; i < 30; ++i) g.push_back({{i, i + 100}, {}, 10, (i % 3) * 100u});
  group_sort_wasted(g);
  for (size_t i = 1; i < g.size(); ++i) {
    EXPECT_GE(g[i - 1].wasted, g[i].wasted);
    if (g[i - 1].wasted == g[i].wasted) {
      EXPECT_LT(g[i - 1].ids[0], g[i].ids[0]);
    }
  }
}

TEST(DupesStatus, IdleAndLineTexts) {
  DupesProgress p;
  // With no totals, the idle status gives zeros for the counters and null for every total.
  EXPECT_EQ(dupes_status_json(false, p, std::nullopt),
            R"({"running":false,"stage":0,"doneBytes":0,"totalBytes":0,"readBytes":0,"cacheHits":0,)"
            R"("elapsedMs":null,"groups":null,"wasted":null,"programGroups":null,"programWasted":null})");
  DupesTotals t{12.5, 2, 300, 1, 40};
  // 1610612736 bytes is 1.5 × 1024³, printed as "1.50 GB". An elapsed time of 12.5 is printed as
  // whole milliseconds, 12.
  EXPECT_EQ(dupes_line_text(t, 1610612736, 7),
            "2 groups + 1 program-copy groups, read 1.50 GB, 7 cache hits, 12 ms");
  EXPECT_EQ(nlohmann::json::parse(dupes_status_json(true, p, t))["elapsedMs"], 12.5);
}

}  // namespace
}  // namespace kv
