/*
 * Exercises the tree analyses top_files, type_breakdown, age_buckets, extension_key and
 * long_paths_scan, plus their JSON writers, on small trees built by the fixture helpers. Each test
 * builds a Tree from nested dir and file specs. It then finds nodes by name with id_named and
 * patches fields such as the category bits or the removed mark before calling an analysis from a
 * chosen start node. Limits, tie rules, filters, removed subtrees and a file used as the start
 * node are all covered.
 */
#include "core/views/analyses.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

// The category sits in the top four bits of kind. This overwrites the whole field, so the lower
// bits become zero; for example, category 3 gives 0x3000.
void set_cat(Tree& t, std::string_view name, uint8_t cat) {
  t.nodes[id_named(t, name)].kind = static_cast<uint16_t>(cat << 12);
}

TEST(Analyses, TopFilesLimitsAndTies) {
  std::vector<test::Spec> kids;
  // Sizes run from 1000 to 1599, so f599 is the largest.
  for (int i = 0; i < 600; ++i) kids.push_back(file(fmt::format("f{}", i), 1000 + i));
  Tree big = test::build_tree(dir("/r", kids));
  EXPECT_EQ(top_files(big, 0, 1, {}, {}).size(), 1u);
  // TOP_FILES_MAX yields 500 here, so the list ends at f100, the 500th largest.
  auto top = top_files(big, 0, TOP_FILES_MAX, {}, {});
  ASSERT_EQ(top.size(), 500u);
  EXPECT_EQ(node_name(big, top[0]), "f599");
  EXPECT_EQ(node_name(big, top[499]), "f100");

  // Equal sizes: the higher id stays and comes first.
  Tree t = test::build_tree(dir("/r", {file("a", 1), file("b", 2), file("c", 3), file("d", 4), file("e", 5),
                                       file("f", 6), file("g", 100), file("h", 7), file("i", 100)}));
  // g and i both weigh 100; the tie check only means something if g has the lower id.
  const uint32_t g = id_named(t, "g"), i = id_named(t, "i");
  ASSERT_LT(g, i);
  EXPECT_EQ(top_files(t, 0, 1, {}, {}), std::vector<uint32_t>{i});
  EXPECT_EQ(top_files(t, 0, 2, {}, {}), (std::vector<uint32_t>{i, g}));
}

TEST(Analyses, FiltersStartNodesAndRemoved) {
  Tree t = test::build_tree(
      dir("/r", {file("a.mp4", 10, 1000), dir("sub", {file("b.jpg", 20, 1000)}), dir("empty")}));
  set_cat(t, "a.mp4", 1);
  set_cat(t, "b.jpg", 2);
  // now lies 10 × 86400 past the 1000 given to both files. AgeFilter{0, now} keeps both files and
  // AgeFilter{5, now} keeps neither.
  const uint64_t now = 1000 + 10 * 86400;
  EXPECT_EQ(top_files(t, 0, 10, AgeFilter{0, now}, {}).size(), 2u);
  EXPECT_TRUE(top_files(t, 0, 10, AgeFilter{5, now}, {}).empty());
  // No file has category 10, so that filter leaves nothing, while category 2 keeps only b.jpg.
  EXPECT_TRUE(top_files(t, 0, 10, {}, uint8_t{10}).empty());
  EXPECT_EQ(top_files(t, 0, 10, {}, uint8_t{2}), std::vector<uint32_t>{id_named(t, "b.jpg")});

  const uint32_t empty = id_named(t, "empty");
  EXPECT_TRUE(top_files(t, empty, 10, {}, {}).empty());
  EXPECT_TRUE(type_breakdown(t, empty).empty());
  // Even from an empty folder, every bucket comes back labelled with zero files, and the JSON
  // starts with the first label.
  auto ages = age_buckets(t, empty, now);
  const char* labels[] = {"1 個月內", "1\u20136 個月", "6 個月\u20131 年", "1\u20133 年", "3 年以上"};
  for (size_t b = 0; b < AGE_BUCKETS; ++b) {
    EXPECT_EQ(ages[b].label, labels[b]);
    EXPECT_EQ(ages[b].files, 0u);
  }
  std::string json;
  age_buckets_json(json, ages);
  EXPECT_EQ(json.rfind("[{\"label\":\"1 個月內\",\"size\":0,\"files\":0},", 0), 0u);

  // A file as the start node counts alone.
  const uint32_t a = id_named(t, "a.mp4");
  EXPECT_EQ(top_files(t, a, 10, {}, {}), std::vector<uint32_t>{a});
  EXPECT_EQ(age_buckets(t, a, now)[0].files, 1u);
  ASSERT_EQ(type_breakdown(t, a).size(), 1u);

  // Marking sub removed hides b.jpg beneath it. Marking the root hides everything, even when the
  // root is the start node.
  test::mark_removed(t, id_named(t, "sub"));
  EXPECT_EQ(top_files(t, 0, 10, {}, {}), std::vector<uint32_t>{a});
  test::mark_removed(t, 0);
  EXPECT_TRUE(top_files(t, 0, 10, {}, {}).empty());
  EXPECT_TRUE(type_breakdown(t, 0).empty());
  EXPECT_EQ(age_buckets(t, 0, now)[0].files, 0u);
}

TEST(Analyses, AgeBucketBounds) {
  const uint64_t now = 2'000'000'000;
  // 2'592'000 is 30 × 86400. A file exactly that old already moves to bucket 1, so each bound
  // belongs to the older bucket. Time 0 lands in the last bucket, and a future time lands in the
  // first.
  EXPECT_EQ(age_bucket_of(now, static_cast<uint32_t>(now + 100)), 0u);  // future
  EXPECT_EQ(age_bucket_of(now, static_cast<uint32_t>(now - 2'592'000 + 1)), 0u);
  EXPECT_EQ(age_bucket_of(now, static_cast<uint32_t>(now - 2'592'000)), 1u);
  EXPECT_EQ(age_bucket_of(now, static_cast<uint32_t>(now - 31'536'000)), 3u);
  EXPECT_EQ(age_bucket_of(now, 0), 4u);
}

TEST(Analyses, ExtensionKeys) {
  // The key is the text after the last dot, in ASCII lower case. A 15-character key is kept and a
  // 16-character one is dropped. Non-ASCII letters keep their case, and an invalid byte becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "jpg"},
      {"README", ""},
      {"archive.tar.gz", "gz"},
      {"notes.", ""},
      {".gitignore", "gitignore"},
      {"a.abcdefghijklmnop", ""},
      {"a.abcdefghijklmno", "abcdefghijklmno"},
      {"Ärger.ÄBC", "Äbc"},
      {"bad.\xff"
       "X",
       "\xef\xbf\xbdx"},
  };
  for (auto [name, key] : cases) EXPECT_EQ(extension_key(name), key) << name;
}

TEST(Analyses, TypeBreakdownOrderAndCut) {
  std::vector<test::Spec> kids;
  // Sizes 100 to 130 sum to 3565 for category 0. That lies between category 3's 80 and category
  // 1's 5010, which fixes the order 1, 0, 3.
  for (int i = 0; i < 31; ++i) kids.push_back(file(fmt::format("f.e{}", i), 100 + i));
  kids.push_back(file("Movie.MP4", 5000));
  kids.push_back(file("clip.mp4", 10));
  kids.push_back(file("song.mp3", 40));
  kids.push_back(file("tune.flac", 40));
  Tree t = test::build_tree(dir("/r", kids));
  set_cat(t, "Movie.MP4", 1);
  set_cat(t, "clip.mp4", 1);
  set_cat(t, "song.mp3", 3);
  set_cat(t, "tune.flac", 3);
  // 0x0A00 << 4 is 0xA000, which is category 10 in the top four bits. It still counts under 0, so
  // category 0 keeps all 31 files.
  t.nodes[id_named(t, "f.e3")].kind = 0x0A00 << 4;  // category 10 is not a category: counts as 0

  auto types = type_breakdown(t, 0);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].cat, 1);
  EXPECT_EQ(types[0].size, 5010u);
  ASSERT_EQ(types[0].exts.size(), 1u);
  EXPECT_EQ(types[0].exts[0].ext, "mp4");
  EXPECT_EQ(types[0].exts[0].files, 2u);
  EXPECT_EQ(types[1].cat, 0);
  EXPECT_EQ(types[1].files, 31u);
  // Extensions per category stop at 30, largest first. Movie.MP4 and clip.mp4 share the key mp4.
  ASSERT_EQ(types[1].exts.size(), 30u);
  EXPECT_EQ(types[1].exts[0].ext, "e30");
  EXPECT_EQ(types[1].exts[29].ext, "e1");  // e0, the smallest, is cut
  EXPECT_EQ(types[2].cat, 3);

  // Equal category sizes keep category order.
  Tree eq = test::build_tree(dir("/r", {file("a.x", 5), file("b.y", 5)}));
  set_cat(eq, "b.y", 2);
  set_cat(eq, "a.x", 7);
  auto e = type_breakdown(eq, 0);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].cat, 2);
  EXPECT_EQ(e[1].cat, 7);
  std::string json;
  type_buckets_json(json, e);
  EXPECT_EQ(json,
            "[{\"cat\":2,\"size\":5,\"files\":1,\"exts\":[{\"ext\":\"y\",\"size\":5,\"files\":1}]},"
            "{\"cat\":7,\"size\":5,\"files\":1,\"exts\":[{\"ext\":\"x\",\"size\":5,\"files\":1}]}]");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(LongPaths, LengthsAndOrder) {
  // Lengths are counted in UTF-16 code units, not bytes.
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);  // U+1F600 counts 2
  EXPECT_EQ(utf16_length("中文"), 2u);
  // Root "/r" is 2 units; "/r/" + name reaches 260 with a 257-unit name.
  const std::string n257(257, 'x'), n258(258, 'y');
  const std::string deep(300, 'd');
  Tree t = test::build_tree(
      test::dir("/r", {test::file(n257, 1), test::file(n258, 1), test::file("z" + n257, 1),
                       test::dir(deep, {test::file("f", 1)}), test::dir("gone", {test::file(n258, 1)})}));
  test::mark_removed(t, test::id_named(t, "gone"));
  // Results come out longest first: the path ending in f is 305 units, followed by the two
  // 261-unit files. The 260-unit path and the file under the removed gone folder are not reported.
  // The last argument caps the count.
  auto found = long_paths_scan(t, 0, LONG_PATH_UNITS, UINT64_MAX);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(node_name(t, found[0].id), "f");
  EXPECT_EQ(found[0].len, node_path(t, found[0].id).size());
  EXPECT_EQ(found[1].len, 261u);  // the 258-name and the z-name tie: lower id first
  EXPECT_LT(found[1].id, found[2].id);
  EXPECT_EQ(long_paths_scan(t, 0, LONG_PATH_UNITS, 1).size(), 1u);
  EXPECT_TRUE(long_paths_scan(t, 1, LONG_PATH_UNITS, UINT64_MAX).empty());  // a file as start

  // A whole-volume root "/" gives each file the length of its path text.
  Tree root = test::build_tree(test::dir("/", {test::dir("a", {test::file(n258, 1)})}));
  auto r = long_paths_scan(root, 0, LONG_PATH_UNITS, UINT64_MAX);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].len, node_path(root, r[0].id).size());
  EXPECT_EQ(long_paths_scan(root, 1, LONG_PATH_UNITS, UINT64_MAX)[0].len, r[0].len);
}

}  // namespace
}  // namespace kv
