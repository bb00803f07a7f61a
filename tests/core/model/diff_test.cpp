/*
 * Tests tree_diff, which compares a previous and a next Tree. The result holds old and new totals,
 * folder rows, added, removed and resized rows cut to a given length, and whole counts of changed
 * files. It also tests scan_changes_json, which turns that result into JSON. Each test builds
 * small trees from the fixture's dir/file specs and calls tree_diff, mostly with a cap of 50.
 * Together the tests pin the matching rules: exact names before letter case, unchanged and reparse
 * folders not entered, removed nodes ignored, and which changed folders earn a row.
 */
#include "core/model/diff.h"

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::build_tree;
using test::dir;
using test::file;
using test::id_named;
using test::Spec;

// 1 << 20 is 1048576; multiples up to 15 * MB stay far inside uint64_t.
constexpr uint64_t MB = 1 << 20;

// Keeps the rows' order, so comparing the result with a vector also checks the ranking tree_diff
// produced.
std::vector<std::string> paths(const std::vector<ScanChangeRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

// Built by appending: gcc 12 warns falsely on literal + std::string.
std::string named(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// Sizes rise by one from base, so the last file is the largest: files_named("deep", 200, 1000)
// gives f0 at 1000 up to f199 at 1199.
Spec files_named(std::string folder, int count, uint64_t base) {
  std::vector<Spec> kids;
  for (int i = 0; i < count; ++i) kids.push_back(file(named("f", i), base + static_cast<uint64_t>(i)));
  return dir(std::move(folder), std::move(kids));
}

TEST(TreeDiff, IdenticalTreesGiveNothing) {
  // Both totals must be 5 + 7 + 1 = 13; folders add no bytes of their own.
  Tree t = build_tree(dir("/r", {dir("a", {file("x", 5), dir("b", {file("y", 7)})}), file("z", 1)}));
  Tree copy = t;
  // Diffing the tree against itself and against a copy shows the result depends only on content,
  // not on the two arguments being one object.
  for (const Tree* other : {&t, &copy}) {
    TreeDiff d = tree_diff(t, *other, 50);
    EXPECT_EQ(d.delta, 0);
    EXPECT_EQ(d.oldTotal, 13u);
    EXPECT_EQ(d.newTotal, 13u);
    EXPECT_TRUE(d.folders.empty() && d.added.empty() && d.removed.empty() && d.resized.empty());
    EXPECT_EQ(d.addedFiles + d.removedFiles + d.resizedFiles, 0u);
  }
}

TEST(TreeDiff, GrowthIsReportedWhereItHappened) {
  auto make = [](uint64_t big) {
    return build_tree(dir("/r", {dir("a", {dir("b", {file("big", big), file("small", 1)}), file("c", 3)})}));
  };
  // Only "big" differs, by 10 MB; "small" and "c" are equal in both trees, so exactly one resized
  // row is expected.
  Tree prev = make(5 * MB), next = make(15 * MB);
  TreeDiff d = tree_diff(prev, next, 50);
  ASSERT_EQ(d.resized.size(), 1u);
  const ScanChangeRow& r = d.resized[0];
  EXPECT_EQ(r.path, "/r/a/b/big");
  EXPECT_EQ(r.id, id_named(next, "big"));
  EXPECT_EQ(r.old, 5 * MB);
  EXPECT_EQ(r.new_, 15 * MB);
  EXPECT_EQ(r.delta, static_cast<int64_t>(10 * MB));
  EXPECT_FALSE(r.isDir);
  EXPECT_EQ(r.kind, ROW_RESIZED);
  EXPECT_EQ(d.resizedFiles, 1u);
  // b changed only through a file, so it is listed; a's change is all b's, and the root is never listed.
  EXPECT_EQ(paths(d.folders), std::vector<std::string>{"/r/a/b"});
  EXPECT_EQ(d.folders[0].kind, ROW_RESIZED);
  EXPECT_TRUE(d.folders[0].isDir);
  EXPECT_EQ(d.delta, static_cast<int64_t>(10 * MB));
}

// Each case compares the folder rows, ordered by the absolute size of their change, with the
// expected paths; the strings name the rule each case exercises.
TEST(TreeDiff, FolderRule) {
  struct Case {
    const char* why;
    Spec prev, next;
    std::vector<std::string> folders;  // by |delta| descending
  };
  // Traces: in case one x grows 100, p 60 and q 40, so no sub-folder explains x and all three are
  // listed. In case three x grows 100 and p 90, exactly 90 %, so only p is listed. In case four
  // the whole -1000 comes from p, which is gone, so no folder row appears.
  const Case cases[] = {
      {"split 60/40: the folder and each sub-folder",
       dir("/r", {dir("x", {dir("p", {file("f", 100)}), dir("q", {file("g", 100)})})}),
       dir("/r", {dir("x", {dir("p", {file("f", 160)}), dir("q", {file("g", 140)})})}),
       {"/r/x", "/r/x/p", "/r/x/q"}},
      {"shrank while the largest sub-folder grew",
       dir("/r", {dir("x", {dir("p", {file("f", 100)}), file("h", 500)})}),
       dir("/r", {dir("x", {dir("p", {file("f", 110)}), file("h", 400)})}),
       {"/r/x", "/r/x/p"}},
      {"exactly 90 % explained by one sub-folder: left to it",
       dir("/r", {dir("x", {dir("p", {file("f", 100)}), file("h", 100)})}),
       dir("/r", {dir("x", {dir("p", {file("f", 190)}), file("h", 110)})}),
       {"/r/x/p"}},
      {"a removed sub-folder explains the shrink",
       dir("/r", {dir("x", {dir("p", {file("f", 1000)}), file("h", 100)})}),
       dir("/r", {dir("x", {file("h", 100)})}),
       {}},
  };
  for (const auto& c : cases) {
    Tree prev = build_tree(c.prev), next = build_tree(c.next);
    EXPECT_EQ(paths(tree_diff(prev, next, 50).folders), c.folders) << c.why;
  }
}

// The new folder holds 300 files in two sub-folders, yet it yields one folder row of kind
// ROW_ADDED with old size 0 and no rows for deep or flat.
TEST(TreeDiff, AddedFolderIsOneRowAndItsFilesAreCountedAndBounded) {
  Tree prev = build_tree(dir("/r", {file("keep", 1)}));
  Tree next = build_tree(dir(
      "/r", {file("keep", 1), dir("new", {files_named("deep", 200, 1000), files_named("flat", 100, 10)})}));
  TreeDiff d = tree_diff(prev, next, 50);
  ASSERT_EQ(d.folders.size(), 1u);
  EXPECT_EQ(d.folders[0].path, "/r/new");
  EXPECT_EQ(d.folders[0].kind, ROW_ADDED);
  EXPECT_EQ(d.folders[0].old, 0u);
  // The count covers all 300 files even though the list below stops at the cap of 50.
  EXPECT_EQ(d.addedFiles, 300u);
  ASSERT_EQ(d.added.size(), 50u);
  // The 50 largest, largest first.
  EXPECT_EQ(d.added.front().path, "/r/new/deep/f199");
  EXPECT_EQ(d.added.front().new_, 1199u);
  // With deep's sizes 1000..1199 the 50 largest are f199 down to f150; every flat file (10..109)
  // falls below the cut.
  EXPECT_EQ(d.added.back().path, "/r/new/deep/f150");
  for (const auto& r : d.added) EXPECT_EQ(r.kind, ROW_ADDED);
}

TEST(TreeDiff, RemovedFolderIsOneRowCountingItsFiles) {
  // "gone" holds 12 files of 5..16 bytes, 126 bytes in all, so it sorts ahead of "old" at 9 bytes.
  Tree prev = build_tree(dir("/r", {files_named("gone", 12, 5), file("stay", 3), file("old", 9)}));
  Tree next = build_tree(dir("/r", {file("stay", 3)}));
  TreeDiff d = tree_diff(prev, next, 50);
  ASSERT_EQ(d.removed.size(), 2u);
  EXPECT_EQ(d.removed[0].path, "/r/gone");
  EXPECT_TRUE(d.removed[0].isDir);
  // A removed row has no id, because the node exists only in the previous tree.
  EXPECT_FALSE(d.removed[0].id);
  EXPECT_EQ(d.removed[0].new_, 0u);
  EXPECT_EQ(d.removed[0].delta, -static_cast<int64_t>(prev.nodes[id_named(prev, "gone")].size));
  EXPECT_EQ(d.removed[1].path, "/r/old");
  // The 12 files inside "gone" plus "old" make 13, although the folder gives only one row.
  EXPECT_EQ(d.removedFiles, 13u);
  EXPECT_TRUE(d.added.empty());
}

TEST(TreeDiff, NamesMatchIgnoringLetterCase) {
  Tree prev = build_tree(dir("/r", {dir("Photos", {file("A.JPG", 10)})}));
  // The folder and the file match case-insensitively, so the change shows as one resize of 10 to
  // 20 under the next tree's spelling.
  Tree next = build_tree(dir("/r", {dir("photos", {file("a.jpg", 20)})}));
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_TRUE(d.removed.empty());
  EXPECT_TRUE(d.added.empty());
  ASSERT_EQ(d.resized.size(), 1u);
  EXPECT_EQ(d.resized[0].path, "/r/photos/a.jpg");
}

TEST(TreeDiff, PreviousNamesDifferingOnlyInCase) {
  // Only the later "README" takes part; the earlier "readme" is neither matched nor removed.
  Tree prev = build_tree(dir("/r", {file("readme", 100), file("README", 5)}));
  Tree next = build_tree(dir("/r", {file("Readme", 7)}));
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_TRUE(d.removed.empty());
  ASSERT_EQ(d.resized.size(), 1u);
  EXPECT_EQ(d.resized[0].old, 5u);
  EXPECT_EQ(d.resized[0].new_, 7u);

  // With no previous child of one case the two of them are both removed.
  TreeDiff gone = tree_diff(prev, build_tree(dir("/r", {})), 50);
  // Against an empty root nothing matches, so both "readme" and "README" count as removed files.
  EXPECT_EQ(gone.removedFiles, 2u);
}

TEST(TreeDiff, ExactNamesMatchBeforeLetterCase) {
  // On a case-sensitive file system "a" and "A" are two files: the new "A" is added, not "a" resized.
  Tree prev = build_tree(dir("/r", {file("a", 1)}));
  // The exact name "a" matches first (1 to 2); "A" is then left unmatched and is reported as added
  // rather than taking "a"'s place.
  Tree next = build_tree(dir("/r", {file("A", 3), file("a", 2)}));
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_EQ(d.resizedFiles, 1u);
  ASSERT_EQ(d.resized.size(), 1u);
  EXPECT_EQ(d.resized[0].path, "/r/a");
  EXPECT_EQ(d.addedFiles, 1u);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0].path, "/r/A");
  EXPECT_TRUE(d.removed.empty());

  // "Foo" is kept and "foo" comes new: "Foo" is matched with itself and "foo" is added.
  Tree prev2 = build_tree(dir("/r", {dir("Foo", {file("x", 10)})}));
  Tree next2 = build_tree(dir("/r", {dir("foo", {file("y", 4)}), dir("Foo", {file("x", 10)})}));
  TreeDiff d2 = tree_diff(prev2, next2, 50);
  EXPECT_TRUE(d2.removed.empty());
  EXPECT_TRUE(d2.resized.empty());
  EXPECT_EQ(d2.addedFiles, 1u);
  ASSERT_FALSE(d2.folders.empty());
  EXPECT_EQ(d2.folders[0].path, "/r/foo");
}

TEST(TreeDiff, FolderThatBecameAFile) {
  // A folder and a file with the same name are not matched: the folder is removed with its two
  // files counted, and the file is added with its id in the next tree.
  Tree prev = build_tree(dir("/r", {dir("thing", {file("inner", 4), file("inner2", 4)})}));
  Tree next = build_tree(dir("/r", {file("thing", 30)}));
  TreeDiff d = tree_diff(prev, next, 50);
  ASSERT_EQ(d.removed.size(), 1u);
  EXPECT_TRUE(d.removed[0].isDir);
  EXPECT_FALSE(d.removed[0].id);
  EXPECT_EQ(d.removedFiles, 2u);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0].path, "/r/thing");
  EXPECT_EQ(d.added[0].id, id_named(next, "thing"));
  EXPECT_EQ(d.addedFiles, 1u);
}

TEST(TreeDiff, ReparseFolderIsNotEnteredButItsChangeCounts) {
  Tree prev = build_tree(dir("/r", {dir("x", {dir("link", {file("f", 100)}), file("h", 10)})}));
  Tree next = build_tree(dir("/r", {dir("x", {dir("link", {file("f", 200)}), file("h", 10)})}));
  // The flag is set only in the next tree; that alone is enough for tree_diff not to enter the
  // folder.
  next.nodes[id_named(next, "link")].flags |= FLAG_REPARSE;
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_TRUE(d.resized.empty());  // the file inside the link was not looked at
  EXPECT_TRUE(d.folders.empty());  // and x's change is explained by the link folder
}

TEST(TreeDiff, OnlyChangedFoldersAreEntered) {
  // Both calls keep x at 30 bytes (10 + 20 and 15 + 15) and two files, so only the given mtime
  // tells them apart.
  auto make = [](uint64_t a, uint64_t b, uint32_t mtime) {
    Tree t = build_tree(dir("/r", {dir("x", {file("a", a), file("b", b)})}));
    t.nodes[id_named(t, "x")].mtime = mtime;
    return t;
  };
  // Changes inside x that cancel out, with x's size, count and time unchanged, stay unseen.
  TreeDiff hidden = tree_diff(make(10, 20, 7), make(15, 15, 7), 50);
  // With size, count and mtime all equal, x is not entered and the two changed files go uncounted.
  EXPECT_EQ(hidden.resizedFiles, 0u);
  // The same changes with x's modification time moved are found.
  TreeDiff seen = tree_diff(make(10, 20, 7), make(15, 15, 8), 50);
  EXPECT_EQ(seen.resizedFiles, 2u);
  EXPECT_TRUE(seen.folders.empty());  // x's size did not change
}

TEST(TreeDiff, RemovedNodesTakeNoPart) {
  Tree prev = build_tree(dir("/r", {file("a", 10), dir("d", {file("x", 1)})}));
  Tree next = build_tree(dir("/r", {file("a", 10), dir("d", {file("x", 1)}), file("ghost", 99)}));
  // Tombstones are set in both trees and then finalize_tree runs on each, so the totals already
  // leave the removed nodes out.
  test::mark_removed(next, id_named(next, "ghost"));
  test::mark_removed(prev, id_named(prev, "d"));
  test::finalize_tree(next);
  test::finalize_tree(prev);
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_TRUE(d.removed.empty());
  // The tombstoned d in prev takes no part in matching, so the live d in next is unmatched and
  // counts as a new folder.
  EXPECT_EQ(paths(d.folders), std::vector<std::string>{"/r/d"});  // d counts as new: its old self was removed
  EXPECT_EQ(paths(d.added), std::vector<std::string>{"/r/d/x"});
}

TEST(TreeDiff, ListsKeepTheLargestWhileCountsStayWhole) {
  std::vector<Spec> before, after;
  for (int i = 0; i < 120; ++i) {
    // Deltas interleave large and small so the cuts while collecting matter.
    uint64_t grow = static_cast<uint64_t>((i * 37) % 120 + 1);
    before.push_back(file(named("f", i), 1000));
    after.push_back(file(named("f", i), 1000 + grow));
  }
  Tree prev = build_tree(dir("/r", before)), next = build_tree(dir("/r", after));
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_EQ(d.resizedFiles, 120u);
  ASSERT_EQ(d.resized.size(), 50u);
  for (size_t i = 0; i < d.resized.size(); ++i) EXPECT_EQ(d.resized[i].delta, static_cast<int64_t>(120 - i));

  // Equal keys keep the order in which they were found (children in id order).
  std::vector<Spec> same;
  for (int i = 0; i < 30; ++i) same.push_back(file(named("g", i), 8));
  // With a cap of 5 and thirty files of 8 bytes each, the first five by id are kept while the
  // count still reaches 30.
  TreeDiff ties = tree_diff(build_tree(dir("/r")), build_tree(dir("/r", same)), 5);
  EXPECT_EQ(paths(ties.added), (std::vector<std::string>{"/r/g0", "/r/g1", "/r/g2", "/r/g3", "/r/g4"}));
  EXPECT_EQ(ties.addedFiles, 30u);
}

TEST(TreeDiff, TreesOfDifferentRootsShareNothing) {
  // The root paths differ, so even the roots are not matched: prev's a and b are removed rows,
  // their files a and c make two removed files, and the delta is 5 - 3 = 2.
  Tree prev = build_tree(dir("/one", {file("a", 1), dir("b", {file("c", 2)})}));
  Tree next = build_tree(dir("/two", {file("x", 5)}));
  TreeDiff d = tree_diff(prev, next, 50);
  EXPECT_EQ(d.removed.size(), 2u);
  EXPECT_EQ(d.removedFiles, 2u);
  EXPECT_EQ(paths(d.added), std::vector<std::string>{"/two/x"});
  EXPECT_EQ(d.delta, 2);
}

TEST(ScanChangesJson, StatesAndRows) {
  // States without a diff write only state, prevAt and prevBytes; the default ScanChanges has
  // state "none".
  EXPECT_EQ(
      scan_changes_json(ScanChanges{ScanChangesState::Computing, std::nullopt, std::nullopt, std::nullopt}),
      R"({"state":"computing","prevAt":null,"prevBytes":null})");
  EXPECT_EQ(scan_changes_json(ScanChanges{}), R"({"state":"none","prevAt":null,"prevBytes":null})");

  Tree prev = build_tree(dir("/r", {file("gone", 4), file("grow", 10)}));
  Tree next = build_tree(dir("/r", {file("grow", 3)}));
  // grow has id 1 in next and keeps it in the row; the removed row has a null id. Its kind is
  // written as the number 2, the resized row's as 3.
  ScanChanges c{ScanChangesState::Ready, 1700000000, 14, tree_diff(prev, next, 50)};
  EXPECT_EQ(scan_changes_json(c),
            R"({"state":"ready","prevAt":1700000000,"prevBytes":14,"oldTotal":14,"newTotal":3,"delta":-11,)"
            R"("folders":[],"added":[],)"
            R"("removed":[{"path":"/r/gone","id":null,"old":4,"new":0,"delta":-4,"isDir":false,"kind":2}],)"
            R"("resized":[{"path":"/r/grow","id":1,"old":10,"new":3,"delta":-7,"isDir":false,"kind":3}],)"
            R"("addedFiles":0,"removedFiles":1,"resizedFiles":1})");
}

}  // namespace
}  // namespace kv
