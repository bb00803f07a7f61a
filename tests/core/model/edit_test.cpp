/*
 * Tests edits to a built Tree. remove_node turns a subtree into tombstones and subtracts its
 * totals from each ancestor; remove_children empties a folder but keeps it; graft_subtree replaces
 * a folder's contents with a freshly scanned Tree. The checks compare nodes, the generation
 * counter and ancestor totals before and after each edit. fresh_scan builds its tree through the
 * scanner's own batch calls and tree_finalize, so grafts are tested on a tree shaped like a real
 * scan's.
 */
#include "core/model/edit.h"

#include <string>

#include <gtest/gtest.h>

#include "core/model/build.h"
#include "core/model/categories.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// root/ { top/ { mid/ { f100, f50, sub/ { deep } }, side }, other }
Tree sample() {
  // mid holds 150 bytes in three files and two folders (mid, sub); top holds 157, the root 160.
  return test::build_tree(
      dir("/r", {dir("top", {dir("mid", {file("f100", 100), file("f50", 50), dir("sub", {file("deep", 0)})}),
                             file("side", 7)}),
                 file("other", 3)}));
}

// The refused ids are the root, two ids past the end, a node already removed, and a node inside a
// removed subtree.
TEST(RemoveNode, RefusedIdsChangeNothing) {
  Tree t = sample();
  uint32_t mid = test::id_named(t, "mid");
  ASSERT_EQ(remove_node(t, mid), 150u);
  Tree before = t;
  for (uint32_t id : {0u, t.size(), t.size() + 5, mid, test::id_named(t, "f50")}) {
    EXPECT_EQ(remove_node(t, id), 0u) << id;
    EXPECT_EQ(t.generation, before.generation) << id;
    // A raw byte comparison of the node array proves that no field changed, not only the totals.
    EXPECT_EQ(0, std::memcmp(t.nodes.data(), before.nodes.data(), t.nodes.size() * sizeof(Node))) << id;
  }
}

TEST(RemoveNode, FolderLowersEveryAncestorByItsTotals) {
  Tree t = sample();
  uint32_t root = 0, top = test::id_named(t, "top"), mid = test::id_named(t, "mid");
  Node r0 = t.nodes[root], t0 = t.nodes[top];
  uint64_t gen = t.generation;
  // The return value is the number of bytes taken out, and each successful removal raises the
  // generation by one.
  EXPECT_EQ(remove_node(t, mid), 150u);
  EXPECT_EQ(t.generation, gen + 1);
  EXPECT_EQ(t.nodes[top].size, t0.size - 150);
  EXPECT_EQ(t.nodes[top].files, t0.files - 3);  // f100, f50, deep
  EXPECT_EQ(t.nodes[top].dirs, t0.dirs - 2);    // mid and sub
  EXPECT_EQ(t.nodes[root].size, r0.size - 150);
  EXPECT_EQ(t.nodes[root].alloc, r0.alloc - 150);
  EXPECT_EQ(t.nodes[root].files, r0.files - 3);
  EXPECT_EQ(t.nodes[root].dirs, r0.dirs - 2);
  for (const char* name : {"mid", "f100", "f50", "sub", "deep"})
    EXPECT_TRUE(t.nodes[test::id_named(t, name)].removed()) << name;
  for (const char* name : {"top", "side", "other"})
    EXPECT_FALSE(t.nodes[test::id_named(t, name)].removed()) << name;
  EXPECT_EQ(t.nodes[mid].size, 150u);  // tombstones keep their values
  // top keeps two children: the removed mid stays in its parent's child range as a tombstone.
  EXPECT_EQ(t.nodes[top].child_count, 2u);
}

TEST(RemoveNode, TotalsStopAtZero) {
  Tree t = sample();
  uint32_t top = test::id_named(t, "top");
  // These values are smaller than what removing mid subtracts (3 files, 150 bytes, 2 folders), so
  // each total must clamp at 0 instead of wrapping round.
  t.nodes[top].files = 1;
  t.nodes[top].size = 20;
  t.nodes[0].dirs = 0;
  remove_node(t, test::id_named(t, "mid"));
  EXPECT_EQ(t.nodes[top].files, 0u);
  EXPECT_EQ(t.nodes[top].size, 0u);
  EXPECT_EQ(t.nodes[0].dirs, 0u);
}

// The folder itself stays live with zeroed totals and FLAG_REPARSE set, while its children become
// tombstones.
TEST(RemoveChildren, LeavesAnEmptyLinkedFolder) {
  Tree t = sample();
  uint32_t mid = test::id_named(t, "mid");
  uint64_t gen = t.generation, root_size = t.nodes[0].size;
  EXPECT_EQ(remove_children(t, mid), 150u);
  const Node& m = t.nodes[mid];
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.files, 0u);
  EXPECT_EQ(m.dirs, 0u);
  EXPECT_TRUE(m.flags & FLAG_REPARSE);
  EXPECT_FALSE(m.removed());
  EXPECT_EQ(t.generation, gen + 4);  // three children, then the folder itself
  EXPECT_EQ(t.nodes[0].size, root_size - 150);
}

// A fresh scan of `path`: root + a(dir){ big.MP4 } + x.txt + ex(dir, excluded).
Tree fresh_scan(const std::string& path) {
  // Ids follow merge order: root 0, a 1, x.txt 2, ex 3, big.MP4 4. The sizes give a folder total
  // of 1000 + 10'000'000 = 10'001'000 bytes.
  auto s = scan_shared_new(path, 0);
  Tree f = std::move(s->tree);
  DirBatch top;
  batch_push_entry(top, std::string_view("a"), ATTR_DIR, 0, 0, 9, false);
  batch_push_entry(top, std::string_view("x.txt"), 0, 1000, 1024, 9, false);
  batch_push_entry(top, std::string_view("ex"), ATTR_DIR, 0, 0, 9, false);
  merge_batch(f, 0, top, true);
  DirBatch a;
  batch_push_entry(a, std::string_view("big.MP4"), 0, 10'000'000, 10'002'432, 9, false);
  merge_batch(f, 1, a, true);
  // ex is never listed, so its pending flag is cleared by hand before it is marked excluded.
  f.nodes[3].flags &= ~FLAG_PENDING;
  f.excluded.insert(3);
  f.exts = extension_names();
  tree_finalize(f);
  return f;
}

TEST(GraftSubtree, AppendsTheFreshNodesContiguously) {
  Tree t = sample();
  // Padding to 1000 nodes puts the grafted nodes at ids 1000..1003, in the fresh tree's order a,
  // x.txt, ex, big.MP4; mid keeps its own id and takes the fresh root's place.
  while (t.size() < 1000) {
    // pad the tree with tombstones so the new ids are easy to tell
    Node n;
    n.parent = 0;
    n.kind = KIND_REMOVED;
    t.nodes.push_back(n);
  }
  // Old nodes keep their file reference 77, while the appended nodes get 0.
  t.file_refs.assign(t.size(), 77);
  uint32_t mid = test::id_named(t, "mid");
  uint32_t f100 = test::id_named(t, "f100");
  t.excluded.insert(mid);
  Node top0 = t.nodes[test::id_named(t, "top")], root0 = t.nodes[0];
  std::string path = node_path(t, mid);

  graft_subtree(t, mid, fresh_scan(path));

  ASSERT_EQ(t.size(), 1004u);
  EXPECT_EQ(t.file_refs.size(), 1004u);
  EXPECT_EQ(t.file_refs[1000], 0u);
  EXPECT_EQ(t.file_refs[f100], 77u);
  const Node& m = t.nodes[mid];
  EXPECT_EQ(m.first_child, 1000u);
  EXPECT_EQ(m.child_count, 3u);
  EXPECT_EQ(m.size, 10'001'000u);
  EXPECT_EQ(m.files, 2u);
  EXPECT_EQ(m.dirs, 2u);
  EXPECT_EQ(m.mtime, 9u);
  EXPECT_TRUE(t.nodes[f100].removed());
  EXPECT_EQ(t.nodes[1000].parent, mid);
  EXPECT_EQ(t.nodes[1000].first_child, 1003u);
  EXPECT_EQ(t.nodes[1003].parent, 1000u);
  EXPECT_EQ(node_path(t, 1003), path + "/a/big.MP4");
  EXPECT_EQ(node_name(t, 1001), "x.txt");

  // Exclusions are remapped too: mid's own entry goes, and ex's fresh id 3 becomes 1002.
  EXPECT_FALSE(t.excluded.contains(mid));
  EXPECT_TRUE(t.excluded.contains(1002u));

  // old 150 bytes out, 10'001'000 in
  EXPECT_EQ(t.nodes[test::id_named(t, "top")].size, top0.size - 150 + 10'001'000);
  EXPECT_EQ(t.nodes[0].size, root0.size - 150 + 10'001'000);
  EXPECT_EQ(t.nodes[0].files, root0.files - 3 + 2);
  // Only sub leaves the folder count, since mid itself stays; a and ex come in.
  EXPECT_EQ(t.nodes[0].dirs, root0.dirs - 1 + 2);  // sub out; a and ex in
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.order.size(), t.size());
  EXPECT_EQ(t.nodes[mid].category(), CAT_VIDEO);
}

TEST(GraftSubtree, KeepsExtensionNamesOfTheGraftedFiles) {
  Tree t = sample();
  t.exts = {"", "txt", "doc"};
  uint32_t mid = test::id_named(t, "mid");
  Tree fresh = fresh_scan(node_path(t, mid));
  // Ids of the fresh tree as its own list gives them, unlike the target's.
  fresh.exts = {"", "zzz", "mp4", "txt"};
  fresh.nodes[2].kind = (CAT_DOCUMENT << 12) | 3;  // x.txt
  fresh.nodes[4].kind = (CAT_VIDEO << 12) | 2;     // big.MP4
  graft_subtree(t, mid, std::move(fresh));

  auto ext_of = [&](const char* name) { return t.exts.at(t.nodes[test::id_named(t, name)].ext_id()); };
  EXPECT_EQ(ext_of("x.txt"), "txt");
  EXPECT_EQ(ext_of("big.MP4"), "mp4");
  // "txt" is found at id 1 in the target; "mp4" is new and appended at id 3, while "zzz", used by
  // no grafted node, is not added.
  EXPECT_EQ(t.exts, (std::vector<std::string>{"", "txt", "doc", "mp4"}));
  EXPECT_EQ(t.nodes[test::id_named(t, "x.txt")].category(), CAT_DOCUMENT);
  EXPECT_EQ(t.nodes[test::id_named(t, "big.MP4")].category(), CAT_VIDEO);
}

TEST(GraftSubtree, ExtensionsBeyondTheCapGetIdZero) {
  Tree t = sample();
  // The target's list is full at EXT_REGISTRY_MAX entries, so no new name can join it.
  t.exts.assign(EXT_REGISTRY_MAX, "");
  for (size_t i = 1; i < t.exts.size(); ++i) t.exts[i] = "e" + std::to_string(i);
  uint32_t mid = test::id_named(t, "mid");
  Tree fresh = fresh_scan(node_path(t, mid));
  fresh.exts = {"", "e7", "newone"};
  fresh.nodes[2].kind = (CAT_DOCUMENT << 12) | 1;
  fresh.nodes[4].kind = (CAT_VIDEO << 12) | 2;
  graft_subtree(t, mid, std::move(fresh));
  EXPECT_EQ(t.exts.size(), EXT_REGISTRY_MAX);
  // "e7" already sits at id 7 in the target, so x.txt maps there; "newone" has no room and big.MP4
  // keeps its category with extension id 0.
  EXPECT_EQ(t.nodes[test::id_named(t, "x.txt")].kind, (CAT_DOCUMENT << 12) | 7);
  EXPECT_EQ(t.nodes[test::id_named(t, "big.MP4")].kind, CAT_VIDEO << 12);
}

TEST(GraftSubtree, FreshRootWithoutChildren) {
  Tree t = sample();
  uint32_t mid = test::id_named(t, "mid");
  uint32_t count = t.size();
  // A bare scan root has no children, so nothing is appended and mid ends with an empty child
  // range.
  auto s = scan_shared_new(node_path(t, mid), 0);
  graft_subtree(t, mid, std::move(s->tree));
  EXPECT_EQ(t.size(), count);
  EXPECT_EQ(t.nodes[mid].first_child, NO_NODE);
  EXPECT_EQ(t.nodes[mid].child_count, 0u);
  // Root size after the graft: side 7 + other 3 = 10, since mid's old 150 bytes leave and nothing
  // arrives.
  EXPECT_EQ(t.nodes[0].size, 10u);  // side 7 + other 3
}

TEST(GraftSubtree, IntoATreeStillBeingWalked) {
  // The walk finalises its tree once at its end; a graft in the middle must not mark it complete,
  // and the grafted folder counts as listed so the walk's own listing of it is not merged again.
  Tree t = sample();
  t.complete = false;
  uint32_t mid = test::id_named(t, "mid");
  t.nodes[mid].flags |= FLAG_PENDING;
  const uint64_t generation = t.generation;
  Tree fresh = test::build_tree(dir(node_path(t, mid), {file("g", 4)}));
  graft_subtree(t, mid, std::move(fresh));
  EXPECT_FALSE(t.complete);
  EXPECT_GT(t.generation, generation);
  EXPECT_FALSE(t.nodes[mid].flags & FLAG_PENDING);
  EXPECT_EQ(t.nodes[mid].size, 4u);
  EXPECT_EQ(t.nodes[0].size, 14u);  // g 4 + side 7 + other 3
}

}  // namespace
}  // namespace kv
