/*
 * Checks treemap_layout, which fills a box with records for a node's children: frames for folders
 * big enough to open, with an 18-unit header and their children nested inside, tiles for files and
 * small folders, and one merged block for children too small to draw. Each record carries id,
 * count, size, category, a highlight byte from an optional matched-bytes vector and the node's tag
 * mark, and names are packed into one shared string by offset and length. treemap_encode turns
 * records and names into the reply bytes; squarify, highlight_byte and the metric helpers are
 * checked on their own.
 */
#include "core/views/treemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

// Lays out the node at origin (0, 0) with the given size; the settings copy takes the metric and
// leaves the other settings as passed.
TreemapOut layout(const Tree& t, uint32_t node, float w, float h, Metric m = Metric::Size,
                  const std::vector<uint64_t>* matched = nullptr, TreemapSettings st = {}) {
  st.metric = m;
  TreemapOut out;
  treemap_layout(t, node, 0, 0, w, h, 0, st, matched, out);
  return out;
}

// n files named prefix0, prefix1 and so on, all of the same size.
std::vector<test::Spec> files(std::string_view prefix, int n, uint64_t size) {
  std::vector<test::Spec> v;
  for (int i = 0; i < n; ++i) v.push_back(file(fmt::format("{}{}", prefix, i), size));
  return v;
}

void set_cat(Tree& t, std::string_view name, uint8_t cat) {
  // set_cat stores a category in the kind bits from 12 up.
  t.nodes[id_named(t, name)].kind = static_cast<uint16_t>(cat << 12);
}

// What one record should be; `node` names the record's id (the parent's name for a merged block).
struct Want {
  uint8_t kind;
  std::string node;
  // Files under the node, or, for a merged block, the number of merged children.
  uint32_t count;
  uint8_t depth;
  // The logical size, whichever metric sets the areas.
  double size;
  uint8_t cat = 0;
  uint8_t aux = 0;
  // Left empty when the case does not check geometry.
  std::optional<TreemapBox> box = std::nullopt;
  std::optional<std::string> name = std::nullopt;  // "" = no name
};

struct LayoutCase {
  const char* what;
  // A builder rather than a Tree, so each case starts from a fresh tree.
  std::function<Tree()> tree;
  float w, h;
  Metric metric;
  std::vector<Want> want;
};

std::string name_of(const TreemapOut& out, const TreemapRect& r) {
  // Names share one string, and a record points into it by offset and length.
  return out.names.substr(r.name_off, r.name_len);
}

TEST(Treemap, LayoutTable) {
  const LayoutCase cases[] = {
      {"all children below the minimum area merge into one block over the whole area",
       [] {
         // 61 children of 1 byte each share 10000 units of area, and each falls below the minimum,
         // so only the merged block is drawn.
         auto kids = files("f", 60, 1);
         kids.push_back(dir("d", {file("x", 1)}));
         return test::build_tree(dir("/r", kids));
       },
       100,
       100,
       Metric::Size,
       {{TM_MERGED, "/r", 61, 0, 61, 0, 1, TreemapBox{0, 0, 100, 100}, ""}}},
      {"children short of the node's value and none small are stretched, no merged block",
       [] {
         Tree t = test::build_tree(dir("/r", {file("a", 40), file("b", 30)}));
         // The children sum to 70 against the root's 100, yet they fill the box: a gets 40/70 ×
         // 100 = 57.142857 of the width.
         t.nodes[0].size = 100;
         return t;
       },
       100,
       100,
       Metric::Size,
       {{TM_FILE, "a", 1, 0, 40, 0, 0, TreemapBox{0, 0, 57.142857f, 100}, "a"},
        {TM_FILE, "b", 1, 0, 30, 0, 0, TreemapBox{57.142857f, 0, 42.857143f, 100}, "b"}}},
      {"a merged block as large as a kept entry comes after it",
       [] {
         // Ten 2-byte files merge into 20, equal to mid, and a tie puts the block after it.
         auto kids = files("s", 10, 2);
         kids.insert(kids.begin(), {file("big", 60), file("mid", 20)});
         return test::build_tree(dir("/r", kids));
       },
       100,
       100,
       Metric::Size,
       {{TM_FILE, "big", 1, 0, 60}, {TM_FILE, "mid", 1, 0, 20}, {TM_MERGED, "/r", 10, 0, 20}}},
      {"a larger merged block goes before the first smaller kept entry",
       [] {
         // Fifteen 2-byte files merge into 30, more than mid's 10, so the block moves ahead of
         // mid.
         auto kids = files("s", 15, 2);
         kids.insert(kids.begin(), {file("big", 60), file("mid", 10)});
         return test::build_tree(dir("/r", kids));
       },
       100,
       100,
       Metric::Size,
       {{TM_FILE, "big", 1, 0, 60}, {TM_MERGED, "/r", 15, 0, 30}, {TM_FILE, "mid", 1, 0, 10}}},
      {"tied category sums of a merged block: the lowest category wins",
       [] {
         // Categories 3 and 2 both sum to 2 bytes, and the merged block takes 2.
         Tree t = test::build_tree(dir("/r", {file("x3a", 1), file("x3b", 1), file("x2", 2)}));
         set_cat(t, "x3a", 3);
         set_cat(t, "x3b", 3);
         set_cat(t, "x2", 2);
         return t;
       },
       10,
       10,
       Metric::Size,
       {{TM_MERGED, "/r", 3, 0, 4, 2, 0, TreemapBox{0, 0, 10, 10}}}},
      {"merged children worth nothing still count, category 0",
       [] {
         // Zero-byte children still merge and count 2, but their category 5 is not passed on.
         Tree t = test::build_tree(dir("/r", {file("z1", 0), file("z2", 0)}));
         set_cat(t, "z1", 5);
         set_cat(t, "z2", 5);
         t.nodes[0].size = 10;
         return t;
       },
       10,
       10,
       Metric::Size,
       {{TM_MERGED, "/r", 2, 0, 0, 0, 0}}},
      {"frames nest two levels; a folder at depth 2 is a tile; insides sit in the inner rect",
       [] { return test::build_tree(dir("/r", {dir("d1", {dir("d2", {dir("d3", {file("f", 1000)})})})})); },
       400,
       400,
       Metric::Size,
       {{TM_FRAME, "d1", 1, 0, 1000, 0, 0, TreemapBox{0, 0, 400, 400}, "d1"},
        {TM_FRAME, "d2", 1, 1, 1000, 0, 0, TreemapBox{3, 18, 394, 379}, "d2"},
        {TM_FOLDER, "d3", 1, 2, 1000, 0, 0, TreemapBox{6, 36, 388, 358}, "d3"}}},
      {"a folder without children is a tile",
       [] {
         // e has no children but is given 50 bytes; at 200 × 100 the two halves are 100 × 100
         // each.
         Tree t = test::build_tree(dir("/r", {dir("e"), file("f", 50)}), false);
         t.nodes[id_named(t, "e")].size = 50;
         t.nodes[0].size = 100;
         return t;
       },
       200,
       100,
       Metric::Size,
       {{TM_FOLDER, "e", 0, 0, 50, 0, 0, TreemapBox{0, 0, 100, 100}, "e"},
        {TM_FILE, "f", 1, 0, 50, 0, 0, TreemapBox{100, 0, 100, 100}, "f"}}},
      {"alloc decides areas and order; the size field stays logical",
       [] {
         // a has the larger alloc (300 of 400), so it comes first and takes 75 of the width, while
         // its size field stays 10.
         Tree t = test::build_tree(dir("/r", {file("a", 10), file("b", 90)}));
         t.nodes[id_named(t, "a")].alloc = 300;
         t.nodes[id_named(t, "b")].alloc = 100;
         t.nodes[0].alloc = 400;
         return t;
       },
       100,
       100,
       Metric::Alloc,
       {{TM_FILE, "a", 1, 0, 10, 0, 0, TreemapBox{0, 0, 75, 100}},
        {TM_FILE, "b", 1, 0, 90, 0, 0, TreemapBox{75, 0, 25, 100}}}},
      {"files: a file counts 1, a folder its files count",
       [] {
         // Under Files, d counts 3 and big 1, so d takes 3/4 of the width despite far fewer bytes.
         return test::build_tree(dir("/r", {dir("d", files("f", 3, 1)), file("big", 1000)}));
       },
       100,
       100,
       Metric::Files,
       {{TM_FRAME, "d", 3, 0, 3, 0, 0, TreemapBox{0, 0, 75, 100}},
        {TM_FILE, "f0", 1, 1, 1},
        {TM_FILE, "f1", 1, 1, 1},
        {TM_FILE, "f2", 1, 1, 1},
        {TM_FILE, "big", 1, 0, 1000, 0, 0, TreemapBox{75, 0, 25, 100}}}},
      {"a folder of exactly 40 x 34 opens",
       [] { return test::build_tree(dir("/r", {dir("d", {file("f", 1)})})); },
       40,
       34,
       Metric::Size,
       {{TM_FRAME, "d", 1, 0, 1}, {TM_FILE, "f", 1, 1, 1, 0, 0, TreemapBox{3, 18, 34, 13}}}},
      {"a folder 39.99 wide stays a tile",
       [] { return test::build_tree(dir("/r", {dir("d", {file("f", 1)})})); },
       39.99f,
       34,
       Metric::Size,
       {{TM_FOLDER, "d", 1, 0, 1}}},
      {"a folder 33.99 high stays a tile",
       [] { return test::build_tree(dir("/r", {dir("d", {file("f", 1)})})); },
       40,
       33.99f,
       Metric::Size,
       {{TM_FOLDER, "d", 1, 0, 1}}},
      {"a name travels at exactly 28 x 12",
       [] { return test::build_tree(dir("/r", {file("f", 1)})); },
       28,
       12,
       Metric::Size,
       {{TM_FILE, "f", 1, 0, 1, 0, 0, std::nullopt, "f"}}},
      {"no name at 27.99 wide",
       [] { return test::build_tree(dir("/r", {file("f", 1)})); },
       27.99f,
       12,
       Metric::Size,
       {{TM_FILE, "f", 1, 0, 1, 0, 0, std::nullopt, ""}}},
      {"no name at 11.99 high",
       [] { return test::build_tree(dir("/r", {file("f", 1)})); },
       28,
       11.99f,
       Metric::Size,
       {{TM_FILE, "f", 1, 0, 1, 0, 0, std::nullopt, ""}}},
  };
  // In the boundary cases above, a folder opens as a frame at 40 × 34 or more and a name is kept
  // at 28 × 12 or more; 0.01 less in either direction is enough to lose it.
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t = c.tree();
    TreemapOut out = layout(t, 0, c.w, c.h, c.metric);
    ASSERT_EQ(out.rects.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const Want& w = c.want[i];
      const TreemapRect& r = out.rects[i];
      EXPECT_EQ(r.kind, w.kind);
      EXPECT_EQ(r.id, id_named(t, w.node));
      EXPECT_EQ(r.count, w.count);
      EXPECT_EQ(r.depth, w.depth);
      EXPECT_EQ(r.size, w.size);
      EXPECT_EQ(r.cat, w.cat);
      EXPECT_EQ(r.aux, w.aux);
      // Only frames have a header, 18 tall; with no matched vector hl is 255, and without tags
      // mark is 0.
      EXPECT_EQ(r.header, r.kind == TM_FRAME ? 18 : 0);
      EXPECT_EQ(r.hl, 255);
      EXPECT_EQ(r.mark, 0);
      if (w.box) {
        EXPECT_NEAR(r.x, w.box->x, 1e-3);
        EXPECT_NEAR(r.y, w.box->y, 1e-3);
        EXPECT_NEAR(r.w, w.box->w, 1e-3);
        EXPECT_NEAR(r.h, w.box->h, 1e-3);
      }
      if (w.name) {
        EXPECT_EQ(name_of(out, r), *w.name);
      }
      // A record without a name uses offset 0.
      if (r.name_len == 0) {
        EXPECT_EQ(r.name_off, 0u);
      }
    }
  }
}

TEST(Treemap, NothingToDrawGivesTheEightByteReply) {
  // d holds only an empty folder, so it has no files.
  Tree t = test::build_tree(dir("/r", {dir("d", {dir("empty")}), file("f", 10)}));
  struct Case {
    const char* what;
    uint32_t node;
    float w, h;
    Metric m;
  } cases[] = {
      {"narrower than a pixel", 0, 0.5f, 100, Metric::Size},
      {"lower than a pixel", 0, 100, 0.5f, Metric::Size},
      {"not a number", 0, std::nanf(""), 100, Metric::Size},
      {"a file", id_named(t, "f"), 100, 100, Metric::Size},
      {"a folder with no files under metric files", id_named(t, "d"), 100, 100, Metric::Files},
      {"a folder without children", id_named(t, "empty"), 100, 100, Metric::Files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreemapOut out = layout(t, c.node, c.w, c.h, c.m);
    EXPECT_TRUE(out.rects.empty());
    // An empty layout still encodes as eight zero bytes.
    EXPECT_EQ(treemap_encode(out.rects, out.names), std::string(8, '\0'));
  }
}

TEST(Treemap, RemovedChildrenAreLeftOut) {
  // The removed 500-byte file is skipped, and the rest are ordered by size, b (60) before a (40).
  Tree t = test::build_tree(dir("/r", {file("gone", 500), file("a", 40), file("b", 60)}));
  test::mark_removed(t, id_named(t, "gone"));
  TreemapOut out = layout(t, 0, 100, 100);
  ASSERT_EQ(out.rects.size(), 2u);
  EXPECT_EQ(out.rects[0].id, id_named(t, "b"));
  EXPECT_EQ(out.rects[1].id, id_named(t, "a"));
}

TEST(Treemap, TagsMarkOnlyTheTaggedNode) {
  Tree t = test::build_tree(dir("/r", {dir("d", {file("inner", 500)}), file("f", 400)}));
  t.tags[id_named(t, "d")] = 1;
  t.tags[id_named(t, "f")] = 2;
  TreemapOut out = layout(t, 0, 300, 200);
  ASSERT_EQ(out.rects.size(), 3u);
  EXPECT_EQ(out.rects[0].mark, 1);  // frame d
  // Tags mark a record only for its own node.
  EXPECT_EQ(out.rects[1].mark, 0);  // not inherited by its file
  EXPECT_EQ(out.rects[2].mark, 2);
}

TEST(Treemap, HighlightByte) {
  struct {
    uint64_t matched, size;
    uint8_t want;
  } cases[] = {
      {0, 100, 0},       {1, 1000000, 1},   {500, 1000, 128}, {999, 1000, 255},
      {1000, 1000, 255}, {2000, 1000, 255}, {1, 0, 255},      {UINT64_MAX, 1, 255},
  };
  for (auto c : cases) EXPECT_EQ(highlight_byte(c.matched, c.size), c.want) << c.matched << "/" << c.size;
}

TEST(Treemap, MatchedBytesShadeTilesAndTheMergedBlock) {
  auto kids = files("s", 10, 2);
  kids.insert(kids.begin(), {file("big", 60), file("mid", 20)});
  Tree t = test::build_tree(dir("/r", kids));
  std::vector<uint64_t> matched(t.size(), 0);
  matched[id_named(t, "mid")] = 10;
  matched[id_named(t, "s3")] = 2;
  TreemapOut out = layout(t, 0, 100, 100, Metric::Size, &matched);
  ASSERT_EQ(out.rects.size(), 3u);
  EXPECT_EQ(out.rects[0].hl, 0);    // big: nothing matched
  EXPECT_EQ(out.rects[1].hl, 128);  // mid: half
  EXPECT_EQ(out.rects[2].kind, TM_MERGED);
  EXPECT_EQ(out.rects[2].hl, 26);  // 2 of 20 bytes
}

TEST(Treemap, SoftLimitStopsNewFramesAndTheHardCapStopsRecords) {
  std::vector<test::Spec> kids;
  for (int i = 0; i < 6; ++i) kids.push_back(dir(fmt::format("d{}", i), files("f", 4, 100)));
  Tree t = test::build_tree(dir("/r", kids));

  TreemapOut all = layout(t, 0, 600, 400);
  // The full layout is 6 frames plus 24 files.
  ASSERT_EQ(all.rects.size(), 30u);  // 6 frames with 4 files each

  TreemapSettings soft;
  soft.max_rects = 6;  // the second frame opens at 5 records, the third not at 10
  TreemapOut s = layout(t, 0, 600, 400, Metric::Size, nullptr, soft);
  size_t frames = 0;
  for (const auto& r : s.rects) frames += r.kind == TM_FRAME;
  EXPECT_EQ(frames, 2u);
  // Two frames with four files each, then four folder tiles: 2 × 5 + 4 = 14.
  EXPECT_EQ(s.rects.size(), 2u * 5 + 4);

  TreemapSettings hard;
  // The hard cap truncates the full layout at 7 records, and the names string stops where record
  // 7's name would begin.
  hard.record_cap = 7;
  TreemapOut c = layout(t, 0, 600, 400, Metric::Size, nullptr, hard);
  ASSERT_EQ(c.rects.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(c.rects[i].kind, all.rects[i].kind);
    EXPECT_EQ(c.rects[i].id, all.rects[i].id);
  }
  EXPECT_EQ(c.names, all.names.substr(0, c.names.size()));
  EXPECT_EQ(c.names.size(), size_t{all.rects[7].name_off});
}

TEST(Treemap, InvalidNameBytesTravelAsReplacementCharacters) {
  Tree t = test::build_tree(dir("/r", {file(std::string("a\xff"
                                                        "b"),
                                            10)}));
  TreemapOut out = layout(t, 0, 100, 100);
  ASSERT_EQ(out.rects.size(), 1u);
  // The 0xFF byte is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(name_of(out, out.rects[0]),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Treemap, SquarifyFillsTheBoxInOrder) {
  struct {
    std::vector<double> areas;
    TreemapBox box;
  } cases[] = {
      {{6000}, {10, 20, 100, 60}},
      {{4000, 2000}, {0, 0, 100, 60}},
      {{500, 400, 300, 200, 100, 1, 0.5}, {0, 0, 30, 50.05f}},
      {{25, 25, 25, 25}, {0, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    // Each box should get its requested area and stay inside the outer box, and together the boxes
    // should fill it; each case's areas sum to the box area, e.g. 1501.5 = 30 × 50.05.
    auto boxes = squarify(c.areas, c.box);
    ASSERT_EQ(boxes.size(), c.areas.size());
    double sum = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const auto& b = boxes[i];
      EXPECT_NEAR(double(b.w) * b.h, c.areas[i], 1e-2 + c.areas[i] * 1e-4);
      EXPECT_GE(b.x, c.box.x - 1e-3);
      EXPECT_GE(b.y, c.box.y - 1e-3);
      EXPECT_LE(b.x + b.w, c.box.x + c.box.w + 1e-3);
      EXPECT_LE(b.y + b.h, c.box.y + c.box.h + 1e-3);
      sum += double(b.w) * b.h;
    }
    EXPECT_NEAR(sum, double(c.box.w) * c.box.h, 1e-2);
  }
  auto one = squarify(std::vector<double>{6000}, {10, 20, 100, 60});
  // A single area equal to the box returns the box unchanged.
  EXPECT_EQ(one[0].x, 10);
  EXPECT_EQ(one[0].y, 20);
  EXPECT_EQ(one[0].w, 100);
  EXPECT_EQ(one[0].h, 60);
  // No areas give no boxes.
  EXPECT_TRUE(squarify({}, {0, 0, 10, 10}).empty());
}

TEST(Treemap, MetricTexts) {
  // metric_from inverts metric_text; "Size" and "" are not metric texts.
  for (Metric m : {Metric::Size, Metric::Alloc, Metric::Files}) EXPECT_EQ(metric_from(metric_text(m)), m);
  EXPECT_EQ(metric_from("Size"), std::nullopt);
  EXPECT_EQ(metric_from(""), std::nullopt);
  Node f;
  f.size = 7;
  f.alloc = 4096;
  // A file counts 1 under Files and a folder counts its files field, while Alloc and Size read the
  // alloc and size fields regardless of type.
  EXPECT_EQ(metric_value(f, Metric::Files), 1u);
  f.flags = FLAG_DIR;
  f.files = 12;
  EXPECT_EQ(metric_value(f, Metric::Files), 12u);
  EXPECT_EQ(metric_value(f, Metric::Alloc), 4096u);
  EXPECT_EQ(metric_value(f, Metric::Size), 7u);
}

std::string hex(std::string_view bytes) {
  // Lowercase hex with two digits per byte, so a mismatch prints readably.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// r (0) holds a (1, folder) and b (2, an image tagged review); a holds a1 (3) and a2 (4).
TEST(Treemap, GoldenBytesOfAFiveNodeTree) {
  // Node ids follow the tree order given above.
  Tree t = test::build_tree(dir("/r", {dir("a", {file("a1", 300), file("a2", 100)}), file("b", 200)}));
  // Category 2 in the bits from 12 up, as set_cat would store it, with a nonzero low part.
  t.nodes[2].kind = 0x2001;
  t.tags[2] = 2;
  TreemapOut out = layout(t, 0, 100, 60);
  std::string bytes = treemap_encode(out.rects, out.names);
  // An 8-byte header, four 48-byte records and 4 name bytes: "a", "a1" and "b", as a2 is too
  // narrow for a name.
  ASSERT_EQ(bytes.size(), 8u + 48 * 4 + 4);
  const char* want =
      "04000000"
      "04000000"
      // a: frame at (0, 0, 66.67, 60), 2 files, 400 bytes, name "a"
      "00000000"
      "00000000"
      "55558542"
      "00007042"
      "01000000"
      "02000000"
      "00000000"
      "0100"
      "01"
      "00"
      "0000000000007940"
      "00"
      "12"
      "00"
      "00"
      "ff"
      "000000"
      // a1: file at (3, 18, 45.5, 39) inside a, name "a1"
      "00004040"
      "00009041"
      "00003642"
      "00001c42"
      "03000000"
      "01000000"
      "01000000"
      "0200"
      "00"
      "01"
      "0000000000c07240"
      "00"
      "00"
      "00"
      "00"
      "ff"
      "000000"
      // a2: file at (48.5, 18, 15.17, 39), too narrow for a name
      "00004242"
      "00009041"
      "aaaa7241"
      "00001c42"
      "04000000"
      "01000000"
      "00000000"
      "0000"
      "00"
      "01"
      "0000000000005940"
      "00"
      "00"
      "00"
      "00"
      "ff"
      "000000"
      // b: image file at (66.67, 0, 33.33, 60), tagged review, name "b"
      "55558542"
      "00000000"
      "55550542"
      "00007042"
      "02000000"
      "01000000"
      "03000000"
      "0100"
      "00"
      "00"
      "0000000000006940"
      "02"
      "00"
      "00"
      "02"
      "ff"
      "000000"
      "61613162";
  // Compared as hex text, so any change in layout, field order or encoding shows up as a string
  // difference.
  EXPECT_EQ(hex(bytes), want);
}

}  // namespace
}  // namespace kv
