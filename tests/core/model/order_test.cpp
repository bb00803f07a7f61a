/*
 * Tests how a folder's children are ordered and cached. sorted_children and children_top5 run on
 * two kinds of tree: hand-made flat trees, whose children carry chosen fields and no stored order,
 * and trees from the small_tree fixture, whose finalisation leaves a size-descending list in
 * t.order over each folder's child range. The checks cover each key's tie rule in both directions,
 * and the fallbacks when the stored list is stale, short or out of range. They also cover a
 * ViewCache that shares one list per scan, node, key and direction until the tree's generation
 * moves, and the size, path and text sorts that other features use.
 */
#include "core/model/order.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using Ids = std::vector<uint32_t>;

// Children 1..6 of the root with chosen fields; nothing is derived from a subtree.
Tree flat_tree(const std::vector<Node>& kids, std::vector<std::string> names = {}) {
  Tree t;
  Node root;
  // The bits under NAME_LEN_MASK hold the name length, here 2 for "/r"; the loop below does the
  // same for each child.
  root.flags = FLAG_DIR | 2;
  root.first_child = 1;
  root.child_count = static_cast<uint32_t>(kids.size());
  t.names = "/r";
  t.nodes.push_back(root);
  for (size_t i = 0; i < kids.size(); ++i) {
    Node n = kids[i];
    n.parent = 0;
    // Unnamed children are called "n1", "n2" and so on after their position.
    std::string name = i < names.size() ? names[i] : "n" + std::to_string(i + 1);
    // Names are stored end to end in t.names. Each node keeps its offset there and its length in
    // the flags, so the old length bits are cleared before the new length is set.
    n.name_off = static_cast<uint32_t>(t.names.size());
    n.flags = static_cast<uint16_t>((n.flags & ~NAME_LEN_MASK) | name.size());
    t.names += name;
    t.nodes.push_back(n);
  }
  return t;
}

Node sized(uint64_t size, uint64_t alloc = 0, uint32_t files = 0, uint32_t dirs = 0, uint32_t mtime = 0) {
  Node n;
  n.size = size;
  n.alloc = alloc;
  n.files = files;
  n.dirs = dirs;
  n.mtime = mtime;
  return n;
}

// Every key survives a round trip through its text, and parsing is exact: a capitalised key, an
// empty string or an unknown word gives no key.
TEST(Order, SortKeyTexts) {
  for (SortKey k :
       {SortKey::Size, SortKey::Alloc, SortKey::Name, SortKey::Files, SortKey::Dirs, SortKey::Mtime})
    EXPECT_EQ(sort_key_from(sort_key_text(k)), k);
  EXPECT_EQ(sort_key_text(SortKey::Mtime), "mtime");
  EXPECT_EQ(sort_key_from("Size"), std::nullopt);
  EXPECT_EQ(sort_key_from(""), std::nullopt);
  EXPECT_EQ(sort_key_from("date"), std::nullopt);
}

TEST(Order, EveryKeyBothWaysWithItsTieRule) {
  // ids:            1                    2                    3                    4                    5
  Tree t = flat_tree({sized(10, 4, 3, 1, 500), sized(30, 4, 1, 2, 100), sized(10, 9, 3, 1, 500),
                      sized(20, 1, 1, 2, 300), sized(5, 9, 7, 0, 100)},
                     {"b", "A", "ab", "a", "C"});
  struct Case {
    SortKey key;
    Ids asc, desc;
  } cases[] = {
      // equal sizes: ascending higher id first, descending lower id first
      {SortKey::Size, {5, 3, 1, 4, 2}, {2, 4, 1, 3, 5}},
      {SortKey::Alloc, {4, 2, 1, 5, 3}, {3, 5, 1, 2, 4}},
      // "A"(2) and "a"(4) are equal: ascending lower id first; "a" before "ab" before "b"
      {SortKey::Name, {2, 4, 3, 1, 5}, {5, 1, 3, 4, 2}},
      // equal counts: smaller size first ascending, larger first descending
      {SortKey::Files, {4, 2, 1, 3, 5}, {5, 3, 1, 2, 4}},
      {SortKey::Dirs, {5, 1, 3, 4, 2}, {2, 4, 3, 1, 5}},
      // equal times: ascending lower id first, descending higher id first
      {SortKey::Mtime, {2, 5, 4, 1, 3}, {3, 1, 4, 5, 2}},
  };
  // In every case the descending list is the ascending one reversed, ties included. For Size, the
  // two 10-byte children 1 and 3 go 3, 1 ascending and 1, 3 descending.
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_children(t, 0, c.key, false), c.asc) << sort_key_text(c.key);
    EXPECT_EQ(sorted_children(t, 0, c.key, true), c.desc) << sort_key_text(c.key);
  }
}

// Ids 1 and 2 tie on counts and on size alike, so only the smaller child's place is checked.
TEST(Order, FilesAndDirsTiesOnlyNeedTheSizeOrder) {
  Tree t = flat_tree({sized(10, 0, 2, 2), sized(10, 0, 2, 2), sized(5, 0, 2, 2)});
  for (SortKey k : {SortKey::Files, SortKey::Dirs}) {
    Ids asc = sorted_children(t, 0, k, false);
    ASSERT_EQ(asc.size(), 3u);
    EXPECT_EQ(asc[0], 3u);
    Ids desc = sorted_children(t, 0, k, true);
    EXPECT_EQ(desc[2], 3u);
  }
}

TEST(Order, NameKeyUsesFullLowerCaseAndBytes) {
  Tree t = flat_tree({sized(1), sized(1), sized(1), sized(1), sized(1), sized(1), sized(1)},
                     {"x", "y", "z", "readme", "q", "w", "README"});
  // README (7) and readme (4) are equal after lower-casing
  Ids asc = sorted_children(t, 0, SortKey::Name, false);
  Ids desc = sorted_children(t, 0, SortKey::Name, true);
  // Ascending gives q, readme, README, w, x, y, z, with the equal pair by lower id first;
  // descending is its exact reverse.
  EXPECT_EQ(asc, (Ids{5, 4, 7, 6, 1, 2, 3}));
  EXPECT_EQ(desc, (Ids{3, 2, 1, 6, 7, 4, 5}));

  Tree u = flat_tree({sized(1), sized(1), sized(1)}, {"\xC3\x89t\xC3\xA9", "zoo",
                                                      "\xC3\xA9"
                                                      "a"});  // Été, zoo, éa
  // UTF-8 bytes: 'z' (0x7A) sorts before 0xC3
  EXPECT_EQ(sorted_children(u, 0, SortKey::Name, false), (Ids{2, 3, 1}));
}

// A folder with no children, a removed folder that still has children, and a file all give empty
// lists for every key and direction. For the removed folder this holds whether or not the tree is
// complete.
TEST(Order, EmptyAndRemovedGiveEmptyLists) {
  Tree t =
      test::build_tree(dir("/r", {dir("empty"), dir("gone", {file("a", 1), file("b", 2)}), file("f", 3)}));
  uint32_t empty = test::id_named(t, "empty"), gone = test::id_named(t, "gone"), f = test::id_named(t, "f");
  test::mark_removed(t, gone);
  for (SortKey k :
       {SortKey::Size, SortKey::Alloc, SortKey::Name, SortKey::Files, SortKey::Dirs, SortKey::Mtime}) {
    for (bool desc : {false, true}) {
      for (uint32_t id : {empty, gone, f}) EXPECT_TRUE(sorted_children(t, id, k, desc).empty());
      for (bool complete : {false, true}) {
        t.complete = complete;
        EXPECT_TRUE(sorted_children(t, gone, k, desc).empty());
      }
    }
  }
  EXPECT_TRUE(children_top5(t, empty).empty());
  EXPECT_TRUE(children_top5(t, gone).empty());
}

TEST(Order, StoredOrderIsServedAsItWasFinalised) {
  Tree t = test::build_tree(
      dir("/r", {dir("A", {file("a1", 60), file("a2", 40)}), dir("B", {file("b1", 80)}), file("c", 80)}));
  uint32_t A = test::id_named(t, "A"), B = test::id_named(t, "B"), c = test::id_named(t, "c"),
           a1 = test::id_named(t, "a1");
  // A 100, B 80, c 80: equal sizes lower id first
  Ids desc = sorted_children(t, 0, SortKey::Size, true);
  EXPECT_EQ(desc, (Ids{A, B, c}));
  // The stored list is the slice of t.order that starts at the root's first_child and is
  // child_count long.
  EXPECT_EQ(desc, Ids(t.order.begin() + t.nodes[0].first_child,
                      t.order.begin() + t.nodes[0].first_child + t.nodes[0].child_count));
  // Ascending is the stored order reversed, so the 80-byte pair turns to c, B.
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, false), (Ids{c, B, A}));

  // A removal below A makes it smaller than B; the stored list keeps A first until the next finalisation,
  // and the ascending list, sorted by current sizes, also puts A first.
  test::mark_removed(t, a1);
  t.nodes[A].size = 40;
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, true), (Ids{A, B, c}));
  // Ascending is sorted afresh: A at 40 comes first, then the 80-byte pair with the higher id c
  // first.
  EXPECT_EQ(sorted_children(t, 0, SortKey::Size, false), (Ids{A, c, B}));

  // The same tree without a stored order sorts and reverses to the size order.
  Tree bare = t;
  bare.order.clear();
  // With no stored order, the descending list is sorted from current sizes.
  EXPECT_EQ(sorted_children(bare, 0, SortKey::Size, true), (Ids{B, c, A}));
  // An incomplete tree ignores its stored order even when one is present.
  bare.complete = false;
  bare.order = t.order;
  EXPECT_EQ(sorted_children(bare, 0, SortKey::Size, true), (Ids{B, c, A}));
}

TEST(Order, ShortOrderOrOverlongRangeIsNotReadOutOfRange) {
  Tree t = test::build_tree(dir("/r", {file("a", 1), file("b", 3), file("c", 2)}));
  Tree short_order = t;
  // Two stored entries cannot cover the root's three children, so both calls fall back to sorting
  // by size: b (3), c (2), a (1).
  short_order.order.resize(2);
  EXPECT_EQ(sorted_children(short_order, 0, SortKey::Size, true), (Ids{2, 3, 1}));
  EXPECT_EQ(children_top5(short_order, 0), (Ids{2, 3, 1}));

  Tree overlong = t;
  // A range of 1000 children padded with zero ids must still yield only ids inside the tree, with
  // or without a stored order and for several keys.
  overlong.nodes[0].child_count = 1000;
  overlong.order.resize(1000, 0);
  for (bool complete : {true, false}) {
    overlong.complete = complete;
    for (SortKey k : {SortKey::Size, SortKey::Name, SortKey::Mtime}) {
      for (bool desc : {false, true}) {
        for (uint32_t id : sorted_children(overlong, 0, k, desc)) EXPECT_LT(id, overlong.size());
      }
    }
    for (uint32_t id : children_top5(overlong, 0)) EXPECT_LT(id, overlong.size());
  }
  overlong.order = {0, 1000, 2000, 3};  // stored ids past the end are left out
  overlong.nodes[0].child_count = 3;
  overlong.complete = true;
  // The root's stored slice holds 1000, 2000 and 3; the two past the end are dropped and only 3
  // remains.
  EXPECT_EQ(sorted_children(overlong, 0, SortKey::Size, true), (Ids{3}));

  Tree past = t;
  past.nodes[0].first_child = 50;
  // A first child past the end of the node array gives nothing instead of reading beyond it.
  EXPECT_TRUE(sorted_children(past, 0, SortKey::Name, false).empty());
  EXPECT_TRUE(children_ids(past, 0).empty());
}

TEST(Order, TopFiveIsTheHeadOfTheSizeOrder) {
  std::vector<Node> seven = {sized(5), sized(70), sized(30), sized(70), sized(1), sized(50), sized(9)};
  Tree t = flat_tree(seven);
  // Sizes 5, 70, 30, 70, 1, 50, 9 give 2 and 4 for the two 70s (lower id first), then 6, 3 and 7.
  // A list shorter than five comes back whole.
  EXPECT_EQ(children_top5(t, 0), (Ids{2, 4, 6, 3, 7}));
  EXPECT_EQ(children_top5(flat_tree({sized(3), sized(9), sized(3)}), 0), (Ids{2, 1, 3}));

  // With a stored order the first five live entries are taken as stored.
  Tree stored = test::build_tree(dir("/r", {file("a", 5), file("b", 70), file("c", 30), file("d", 70),
                                            file("e", 1), file("f", 50), file("g", 9)}));
  EXPECT_EQ(children_top5(stored, 0), (Ids{2, 4, 6, 3, 7}));
  stored.nodes[2].kind = KIND_REMOVED;
  // Removing the head shifts in the sixth largest, child 1 at 5 bytes; the unsorted flat tree
  // gives the same result.
  EXPECT_EQ(children_top5(stored, 0), (Ids{4, 6, 3, 7, 1}));
  t.nodes[2].kind = KIND_REMOVED;
  EXPECT_EQ(children_top5(t, 0), (Ids{4, 6, 3, 7, 1}));
}

TEST(Order, ViewCacheSharesTheListUntilTheGenerationMoves) {
  Tree t = test::build_tree(dir("/r", {file("a", 1), file("b", 3), dir("d", {file("c", 2)})}));
  ViewCache cache;
  // IdList is compared by get(), so a hit hands back the very list built first.
  IdList first = cached_sorted_children(cache, 1, t, 0, SortKey::Name, false);
  IdList again = cached_sorted_children(cache, 1, t, 0, SortKey::Name, false);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(*first, (Ids{1, 2, 3}));

  // Each miss differs from the cached request in exactly one of scan number, node, key or
  // direction.
  struct Miss {
    uint64_t scan;
    uint32_t node;
    SortKey key;
    bool desc;
  } misses[] = {{2, 0, SortKey::Name, false},
                {1, 3, SortKey::Name, false},
                {1, 0, SortKey::Size, false},
                {1, 0, SortKey::Name, true}};
  for (const auto& m : misses) {
    // The base request refills the slot first; after the miss, asking for it again builds a new
    // list, so the miss evicted it.
    IdList base = cached_sorted_children(cache, 1, t, 0, SortKey::Name, false);
    IdList other = cached_sorted_children(cache, m.scan, t, m.node, m.key, m.desc);
    EXPECT_NE(other.get(), base.get());
    EXPECT_NE(cached_sorted_children(cache, 1, t, 0, SortKey::Name, false).get(),
              base.get());  // slot replaced
  }

  IdList before = cached_sorted_children(cache, 1, t, 0, SortKey::Name, false);
  test::mark_removed(t, 1);  // raises the generation
  IdList after = cached_sorted_children(cache, 1, t, 0, SortKey::Name, false);
  // Same scan number and key, but the raised generation forces a new list without the removed
  // child.
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(*after, (Ids{2, 3}));
  EXPECT_EQ(*before, (Ids{1, 2, 3}));  // a holder keeps its old list
}

TEST(Order, ViewCacheFromManyThreads) {
  Tree t = test::build_tree(dir("/r", {file("a", 1), file("b", 3), file("c", 2)}));
  ViewCache cache;
  std::vector<std::thread> threads;
  std::vector<Ids> got(8);
  // Eight threads share one cache and one tree, each writing only its own slot of got. Calls
  // alternate between descending and ascending, so the cached entry keeps changing under
  // contention.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k)
        got[i] = *cached_sorted_children(cache, 1, t, 0, SortKey::Size, k % 2 == 0);
    });
  for (auto& th : threads) th.join();
  for (const Ids& g : got) EXPECT_EQ(g, (Ids{1, 3, 2}));  // the last call of each thread is ascending
}

TEST(Order, ListOrdersOfOtherFeatures) {
  Tree t = test::build_tree(dir("/r", {dir("B", {file("x", 10)}), file("a", 30), file("c", 20), file("d", 10),
                                       dir("Zed", {file("y", 5)})}));
  uint32_t B = test::id_named(t, "B"), a = test::id_named(t, "a"), c = test::id_named(t, "c"),
           d = test::id_named(t, "d"), x = test::id_named(t, "x"), zed = test::id_named(t, "Zed"),
           y = test::id_named(t, "y");

  Ids by_size{d, a, c};
  // sort_ids_by_size puts the largest first: a 30, c 20, d 10.
  sort_ids_by_size(t, by_size);
  EXPECT_EQ(by_size, (Ids{a, c, d}));

  Ids stable{x, d, B, a, c, B};  // x, d and B are all 10 bytes
  // The sort is stable and keeps duplicates: the three 10-byte ids stay in input order and B
  // appears twice.
  sort_ids_by_size_desc(t, stable);
  EXPECT_EQ(stable, (Ids{a, c, x, d, B, B}));

  Ids paths{zed, y, d, 0, B, x, a};
  sort_ids_by_path(t, paths);  // "/r" first as a prefix; "/r/b" < "/r/b/x" < "/r/c" ... case-insensitive
  EXPECT_EQ(paths, (Ids{0, a, B, x, d, zed, y}));

  std::vector<ChangeRow> rows{{d, 1}, {a, 2}, {x, 3}, {c, 4}};
  // Rows are ordered by their node's size, largest first.
  sort_changes_by_size(t, rows);
  Ids order;
  for (const auto& r : rows) order.push_back(r.id);
  EXPECT_EQ(order, (Ids{a, c, d, x}));  // d and x are equal: collected order kept

  std::vector<std::pair<std::string, uint32_t>> pairs{
      {"ab", 1}, {"a", 9}, {"a", 2}, {"\xC3\xA9", 0}, {"b", 3}};
  // Pairs are ordered by the bytes of the text, then by id. The two "a" rows go 2 before 9, and
  // the text starting with a high byte comes last.
  sort_text_then_id(pairs);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, uint32_t>>{
                       {"a", 2}, {"a", 9}, {"ab", 1}, {"b", 3}, {"\xC3\xA9", 0}}));
}

}  // namespace
}  // namespace kv
