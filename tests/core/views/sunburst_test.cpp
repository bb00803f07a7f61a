/*
 * Checks sunburst_arcs, which turns the subtree of a centre node into ring arcs, each with a
 * depth, a start angle a0, a value and a dominant category. Children too small for
 * SUNBURST_MIN_FRACTION of the centre's total merge into one arc, removed nodes are dropped, and
 * output is ordered by ring and then by start. sunburst_json writes arcs as a JSON array.
 */
#include "core/views/sunburst.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

TEST(Sunburst, RingsMergingAndCategories) {
  // 10000 bytes: a is 25 = 0.0025 exactly (drawn); the three 24-byte files merge.
  Tree t = test::build_tree(
      dir("/r", {dir("big", {dir("deep", {dir("deeper", {file("x.mp4", 5000)})}), file("y.jpg", 1000)}),
                 file("a", 25), file("b", 24), file("c", 24), file("d", 24), file("zero", 0),
                 file("rest", 3879), dir("gone", {file("g", 24)})}));
  t.nodes[id_named(t, "x.mp4")].kind = 1 << 12;
  t.nodes[id_named(t, "y.jpg")].kind = 2 << 12;
  test::mark_removed(t, id_named(t, "gone"));
  // finalize_tree recomputes totals without the removed folder: 5000 + 1000 + 25 + 3 × 24 + 3879 =
  // 9976.
  test::finalize_tree(t);
  ASSERT_EQ(t.nodes[0].size, 9976u);
  t.nodes[0].size = 10000;  // a round total for the threshold

  // A depth limit of 1 gives only the root's children.
  auto one = sunburst_arcs(t, 0, 1, SUNBURST_MIN_FRACTION, "Size");
  for (const auto& a : one) EXPECT_EQ(a.depth, 1);
  const auto named = [&](const std::vector<SunburstArc>& arcs, std::string_view n) {
    return std::find_if(arcs.begin(), arcs.end(), [&](const SunburstArc& a) { return a.name == n; });
  };
  ASSERT_NE(named(one, "a"), one.end());
  auto merged = named(one, "其他 3 項");
  ASSERT_NE(merged, one.end());
  EXPECT_EQ(merged->id, 0u);
  EXPECT_EQ(merged->merged, 3u);
  // The merged arc has value 3 × 24 = 72, category 0 and no folder flag, and it comes after the
  // parent's other arcs.
  EXPECT_EQ(merged->value, 72u);
  EXPECT_FALSE(merged->dir);
  EXPECT_EQ(merged->cat, 0);
  EXPECT_EQ(merged, one.end() - 1);  // after the parent's other arcs
  // The zero-byte file gets no arc.
  EXPECT_EQ(named(one, "zero"), one.end());
  EXPECT_EQ(named(one, "gone"), one.end());
  EXPECT_FLOAT_EQ(one.front().a0, 0.0f);
  EXPECT_EQ(named(one, "big")->cat, 1);  // most bytes are video, two rings down

  // A depth limit far past the tree stops at its deepest ring, x.mp4 at depth 4.
  auto deep = sunburst_arcs(t, 0, 200, SUNBURST_MIN_FRACTION, "size");
  uint8_t rings = 0;
  for (const auto& a : deep) rings = std::max(rings, a.depth);
  EXPECT_EQ(rings, 4);
  // A child's first arc starts where its parent's does; the output is by ring, then start.
  EXPECT_FLOAT_EQ(named(deep, "deep")->a0, named(deep, "big")->a0);
  for (size_t i = 1; i < deep.size(); ++i)
    EXPECT_TRUE(deep[i - 1].depth < deep[i].depth ||
                (deep[i - 1].depth == deep[i].depth && deep[i - 1].a0 <= deep[i].a0));
}

TEST(Sunburst, FilesMetricWithEmptyFilesAndTies) {
  Tree t = test::build_tree(dir(
      "/r", {dir("empties", {file("e1", 0), file("e2", 0)}), dir("tie", {file("v", 10), file("p", 10)})}));
  t.nodes[id_named(t, "e1")].kind = 3 << 12;
  t.nodes[id_named(t, "v")].kind = 1 << 12;
  t.nodes[id_named(t, "p")].kind = 2 << 12;
  // Under the files metric each file counts one: the tie folder holds one file each of categories
  // 1 and 2 and takes 2, and the folder of empty files takes category 9.
  auto arcs = sunburst_arcs(t, 0, 2, SUNBURST_MIN_FRACTION, "files");
  for (const auto& a : arcs) {
    if (a.name == "empties") EXPECT_EQ(a.cat, 9);
    if (a.name == "tie") EXPECT_EQ(a.cat, 2);
  }
  // A file as the centre has no children to draw.
  EXPECT_TRUE(sunburst_arcs(t, id_named(t, "v"), 3, SUNBURST_MIN_FRACTION, "size").empty());
  std::string json;
  sunburst_json(json, {SunburstArc{3, 1, 0.25f, 0.1f, 2, true, 0, 7, "n"}});
  // Arc fields are written in a fixed order under fixed names.
  EXPECT_EQ(json,
            R"([{"id":3,"depth":1,"a0":0.25,"a1":0.1,"cat":2,"dir":true,"merged":0,"value":7,"name":"n"}])");
}

}  // namespace
}  // namespace kv
