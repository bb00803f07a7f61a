/*
 * Checks the tree model's helpers on small trees built by test::build_tree: the packed 48-byte
 * node layout, path building in a lossy display form and an exact byte form, case-insensitive
 * lookup that prefers exact names and skips removed entries, reduction of id lists to outermost
 * live nodes, and expansion of selections into file ids. Ids follow the fixture's layout with the
 * root at 0, which several tests rely on by fixed number. Removal is shown either with
 * test::mark_removed or by writing KIND_REMOVED into one node.
 */
#include "core/model/tree.h"

#include <gtest/gtest.h>

#include "core/base/wtf8.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

TEST(Tree, NodeIsTheFileRecordLayout) {
  EXPECT_EQ(sizeof(Node), 48u);
  Node n;
  // The flags word carries the folder bit and the name length together: FLAG_DIR | 5 reads as a
  // folder whose name is 5 bytes.
  n.flags = FLAG_DIR | 5;
  // kind packs a category into its top 4 bits and an extension id into the low 12: (7 << 12) |
  // 0x123 yields category 7 and ext_id 0x123.
  n.kind = static_cast<uint16_t>((7 << 12) | 0x123);
  EXPECT_TRUE(n.is_dir());
  EXPECT_EQ(n.name_len(), 5u);
  EXPECT_EQ(n.category(), 7);
  EXPECT_EQ(n.ext_id(), 0x123);
  EXPECT_FALSE(n.removed());
  // KIND_REMOVED replaces the whole kind value, so it overwrites the category and the extension.
  n.kind = KIND_REMOVED;
  EXPECT_TRUE(n.removed());
}

TEST(Tree, PathsJoinWithOneSlash) {
  Tree under_root = test::build_tree(dir("/", {dir("usr", {file("bin.txt", 1)})}));
  // With "/" as the root, the root prints as "/" and its children get no doubled slash; a folder
  // root like "/data" adds one slash.
  EXPECT_EQ(node_path(under_root, 0), "/");
  EXPECT_EQ(node_path(under_root, id_named(under_root, "usr")), "/usr");
  EXPECT_EQ(node_path(under_root, id_named(under_root, "bin.txt")), "/usr/bin.txt");

  Tree under_folder = test::build_tree(dir("/data", {file("x", 1)}));
  EXPECT_EQ(node_path(under_folder, 0), "/data");
  EXPECT_EQ(node_path(under_folder, 1), "/data/x");
  EXPECT_EQ(node_nt_path(under_folder, 1), "/data/x");
}

TEST(Tree, DisplayPathIsLossyAndOsPathIsExact) {
  std::string odd = "a";
  // Appends one lone high surrogate through WTF-8, a name that valid UTF-8 cannot hold.
  wtf8_push_utf16(odd, std::u16string{char16_t(0xD800)});
  std::string latin1 = "caf\xE9";  // a Linux name that is not UTF-8
  Tree t = test::build_tree(dir("/m", {dir(odd, {file(latin1, 3)})}));
  uint32_t f = id_named(t, latin1);
  // In the display name the lone surrogate shows as three replacement characters after "a".
  EXPECT_EQ(node_name(t, id_named(t, odd)), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(node_path(t, f), "/m/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/caf\xEF\xBF\xBD");
  // node_nt_path keeps every stored byte, both the surrogate's encoding and the Latin-1 byte.
  EXPECT_EQ(node_nt_path(t, f), "/m/" + odd + "/" + latin1);
  EXPECT_EQ(node_name_bytes(t, f), latin1);
}

TEST(Tree, FindPathIsCaseInsensitiveBelowTheRoot) {
  Tree t = test::build_tree(dir("/", {dir("Windows", {file("\xCE\xA3YS.LOG", 2)}), dir("data")}));
  uint32_t win = id_named(t, "Windows");
  uint32_t log = id_named(t, "\xCE\xA3YS.LOG");
  // Empty and "/" find the root, trailing or doubled slashes are ignored, a name prefix such as
  // "/win" finds nothing, and a path without a leading slash fails; plain ASCII "sys.log" misses
  // because "s" is not a case form of the capital sigma.
  struct Case {
    const char* path;
    std::optional<uint32_t> want;
  } cases[] = {
      {"/", 0},
      {"", 0},
      {"/WINDOWS/", win},
      {"/windows", win},
      {"/Windows//", win},
      {"//windows", win},
      {"/windows/\xCF\x83ys.log", log},  // lower-case sigma finds the capital one
      {"/windows/sys.log", std::nullopt},
      {"/win", std::nullopt},
      {"/nothere", std::nullopt},
      {"windows", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_path(t, c.path), c.want) << c.path;
}

TEST(Tree, FindPathBelowAFolderRoot) {
  // The root's own path is compared as whole components without regard to case, so "/DATA/" finds
  // it but "/dat" and "/database" do not.
  Tree t = test::build_tree(dir("/data", {dir("base"), dir("Sub", {file("f", 1)})}));
  struct Case {
    const char* path;
    std::optional<uint32_t> want;
  } cases[] = {
      {"/data", 0},
      {"/DATA/", 0},
      {"/database", std::nullopt},  // the root is a prefix of the text, not of the path
      {"/data/base", id_named(t, "base")},
      {"/data/sub/F", id_named(t, "f")},
      {"/dat", std::nullopt},
      {"/other/data", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_path(t, c.path), c.want) << c.path;
  // An empty tree has no root node, so even the root's path gives nullopt.
  EXPECT_EQ(find_path(Tree{}, "/data"), std::nullopt);
}

TEST(Tree, FindPathSkipsRemovedChildren) {
  Tree t = test::build_tree(dir("/r", {dir("Dup", {file("old", 1)}), dir("dup", {file("new", 1)})}));
  // The fixture lays out "Dup" as id 1 and "dup" as id 2.
  uint32_t first = 1, second = 2;
  // Neither child matches "DUP" exactly, so the first case-insensitive match in child order, id 1,
  // wins.
  ASSERT_EQ(find_path(t, "/r/DUP"), first);
  test::mark_removed(t, first);
  // With id 1 removed, even the exact spelling "Dup" resolves to the live id 2, because removed
  // children are never candidates.
  EXPECT_EQ(find_path(t, "/r/DUP"), second);
  EXPECT_EQ(find_path(t, "/r/Dup"), second);
  EXPECT_EQ(find_path(t, "/r/dup/new"), id_named(t, "new"));
  // "old" lives only under the removed folder, so no path reaches it.
  EXPECT_EQ(find_path(t, "/r/dup/old"), std::nullopt);
}

TEST(Tree, FindPathPrefersTheExactName) {
  // Names that differ only in case are two entries on a case-sensitive file system.
  Tree t = test::build_tree(
      dir("/Data", {file("README", 1), file("readme", 2), dir("Sub", {file("x", 1)}), dir("sub", {})}));
  // An exact byte match wins; otherwise the first case-insensitive match in child order is used,
  // so "ReadMe" finds "README", and "/data/SUB/x" finds x under "Sub". Once the exact "sub" is
  // chosen the search stays inside it, which is why "/Data/sub/x" fails.
  struct Case {
    const char* path;
    std::optional<uint32_t> want;
  } cases[] = {
      {"/Data/readme", id_named(t, "readme")}, {"/Data/README", id_named(t, "README")},
      {"/Data/ReadMe", id_named(t, "README")}, {"/Data/sub", id_named(t, "sub")},
      {"/Data/Sub/x", id_named(t, "x")},       {"/data/SUB/x", id_named(t, "x")},
      {"/Data/sub/x", std::nullopt},  // the exact "sub" has no "x"
  };
  for (const auto& c : cases) EXPECT_EQ(find_path(t, c.path), c.want) << c.path;
}

TEST(Tree, TopLevelIdsKeepsOnlyOutermostLiveFirstOccurrences) {
  Tree t = test::build_tree(dir("/r", {dir("A", {file("a1", 1), dir("B", {file("b1", 1)})}), file("c", 1),
                                       dir("Gone", {file("g1", 1)})}));
  uint32_t A = id_named(t, "A"), a1 = id_named(t, "a1"), B = id_named(t, "B"), b1 = id_named(t, "b1"),
           c = id_named(t, "c"), gone = id_named(t, "Gone"), g1 = id_named(t, "g1");
  test::mark_removed(t, gone);
  // Each case keeps, in input order, the first occurrence of every live id that has no ancestor in
  // the list, wherever that ancestor appears: {b1, c, B} becomes {c, B}. Unknown ids such as 999
  // vanish, and the root 0 hides everything.
  struct Case {
    std::vector<uint32_t> in, want;
  } cases[] = {
      {{A, a1, A, 999}, {A}}, {{b1, c, B}, {c, B}},  // an ancestor later in the list still hides
      {{c, c, b1}, {c, b1}},  {{gone, g1}, {}},      // removed nodes never stay
      {{0, A, c}, {0}},       {{}, {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(top_level_ids(t, cs.in), cs.want) << testing::PrintToString(cs.in);
  (void)g1;
}

TEST(Tree, TopLevelIdsRemovedAncestorStillHides) {
  Tree t = test::build_tree(dir("/r", {dir("A", {file("a1", 1)})}));
  uint32_t A = id_named(t, "A"), a1 = id_named(t, "a1");
  t.nodes[A].kind = KIND_REMOVED;  // only the folder itself
  // A is dropped as removed and still hides its child a1, so the result is empty.
  EXPECT_EQ(top_level_ids(t, {A, a1}), std::vector<uint32_t>{});
}

TEST(Tree, LinkedFileWalkIsDepthFirstLastChildFirst) {
  // ids: 0 root, 1 folder, 2 folder, 3 file, 4 file (inside 2)
  Tree t = test::build_tree(dir("/r", {dir("one", {dir("two", {file("four", 4)}), file("three", 3)})}));
  ASSERT_EQ(id_named(t, "three"), 3u);
  ASSERT_EQ(id_named(t, "four"), 4u);
  std::vector<uint32_t> out;
  // Starting at folder 1, children are visited last first: "three" (3) comes out, then "two" is
  // entered and gives "four" (4); folders add nothing themselves.
  collect_linked_file_ids(t, 1, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4}));

  Tree flat = test::build_tree(dir("/r", {file("x", 1), file("y", 2), file("z", 3)}));
  out.clear();
  collect_linked_file_ids(flat, 0, out);
  // The flat root's files come out in reverse child order.
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 2, 1}));

  // Nothing already in the list is looked at: a second start inside the first appends again.
  collect_linked_file_ids(flat, 2, out);
  // A start that is itself a file appends just that file.
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 2, 1, 2}));
}

TEST(Tree, ExpandFileIdsDropsEmptyAndRemovedFiles) {
  Tree t = test::build_tree(dir("/r", {dir("D", {file("zero", 0), file("gone", 5), file("keep", 7)}),
                                       file("lone", 2), file("empty", 0), dir("Rm", {file("in", 9)})}));
  uint32_t D = id_named(t, "D"), keep = id_named(t, "keep"), lone = id_named(t, "lone"),
           empty = id_named(t, "empty"), gone = id_named(t, "gone"), rm = id_named(t, "Rm");
  // Only "gone" itself is marked by kind, while Rm is marked through the fixture helper.
  t.nodes[gone].kind = KIND_REMOVED;
  test::mark_removed(t, rm);
  // Expanding D keeps only "keep": "zero" has 0 bytes and "gone" is removed.
  EXPECT_EQ(expand_file_ids(t, {D}), std::vector<uint32_t>{keep});
  // Output follows input order and keeps repeats (lone twice); empty and removed files drop out,
  // and the removed folder Rm adds none of its files.
  EXPECT_EQ(expand_file_ids(t, {lone, empty, gone, rm, D, lone}), (std::vector<uint32_t>{lone, keep, lone}));
}

TEST(Tree, DamagedChildRangeIsNotReadPastTheEnd) {
  Tree t = test::build_tree(dir("/r", {file("a", 1), file("b", 2)}));
  // A child count of 50 would reach far past the three nodes; the walk and the lookup stop at the
  // end of the node array yet still find b and report c missing.
  t.nodes[0].child_count = 50;  // runs past the last node
  std::vector<uint32_t> out;
  collect_linked_file_ids(t, 0, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(find_path(t, "/r/b"), 2u);
  EXPECT_EQ(find_path(t, "/r/c"), std::nullopt);
}

TEST(Tree, PathRowsCarryPathSizeAndTime) {
  Tree t = test::build_tree(dir("/r", {file("a", 10, 1234)}));
  // Each input pair is an item and a node id; rows keep the item and the input order and fill in
  // path, size and mtime from the node, so id 0 gives the root "/r".
  auto rows = collect_path_rows<int>(t, {{7, 1}, {8, 0}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].item, 7);
  EXPECT_EQ(rows[0].path, "/r/a");
  EXPECT_EQ(rows[0].size, 10u);
  EXPECT_EQ(rows[0].mtime, 1234u);
  EXPECT_EQ(rows[1].path, "/r");
}

}  // namespace
}  // namespace kv
