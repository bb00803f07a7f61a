/*
 * Tests the similar-folders search. simfolders_pairs estimates candidate folder pairs from file
 * names and sizes across a Tree, given the folder classes from folder_class_map.
 * sim_folders_finish drops nested or removed pairs, caps the list and fills in paths. SimSlot and
 * the sim_job functions keep one job per scan, and folder_compare_groups sorts two folders' file
 * maps into matching, differing and one-sided groups. Trees are built from Spec lists by the
 * small_tree fixture.
 */
#include "core/dupes/simfolders.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/model/categories.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::Spec;

// Twenty 1 MiB pictures (and optionally others) as one folder's children.
std::vector<Spec> photos(int n, uint64_t size = 1 << 20, const char* prefix = "IMG_") {
  std::vector<Spec> out;
  // Names are prefix + (1000 + i) + ".JPG", so two calls with the same prefix and count give the
  // same names.
  for (int i = 0; i < n; ++i) out.push_back(file(prefix + std::to_string(1000 + i) + ".JPG", size));
  return out;
}

// Searches the whole tree from node 0 with that tree's folder class map.
std::vector<SimFolderCandidate> pairs_of(const Tree& t, SimFoldersParams p = {}) {
  return simfolders_pairs(t, 0, folder_class_map(t, 0), p);
}

// Photos and Photos2024 hold the same 20 files, 10 directly and 10 in raw. They pair with
// similarity 1 and 20 MiB shared, and their raw subfolders are not reported separately. Candidates
// start unverified.
TEST(SimFoldersEstimate, CopiedFolderIsOneCandidateWithoutItsSubFolders) {
  std::vector<Spec> a = photos(10);
  a.push_back(dir("raw", photos(10, 1 << 20, "RAW_")));
  std::vector<Spec> b = photos(10);
  b.push_back(dir("raw", photos(10, 1 << 20, "RAW_")));
  Tree t = test::build_tree(dir("/data", {dir("Photos", a), dir("Backup", {dir("Photos2024", b)})}));
  auto c = pairs_of(t);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].a, test::id_named(t, "Photos"));
  EXPECT_EQ(c[0].b, test::id_named(t, "Photos2024"));
  EXPECT_DOUBLE_EQ(c[0].similarity, 1.0);
  EXPECT_EQ(c[0].shared, 20u << 20);
  EXPECT_FALSE(c[0].verified);
}

TEST(SimFoldersEstimate, Thresholds) {
  auto two = [](std::vector<Spec> a, std::vector<Spec> b, std::vector<Spec> extra = {}) {
    std::vector<Spec> top{dir("a", std::move(a)), dir("b", std::move(b))};
    for (auto& e : extra) top.push_back(std::move(e));
    return test::build_tree(dir("/r", std::move(top)));
  };
  // 10,485,759 shared bytes: dropped; 10,485,760: kept.
  EXPECT_TRUE(pairs_of(two({file("x", 10485759)}, {file("x", 10485759)})).empty());
  EXPECT_EQ(pairs_of(two({file("x", 10485760)}, {file("x", 10485760)})).size(), 1u);
  // ASCII case folds; a non-ASCII case pair does not.
  EXPECT_EQ(pairs_of(two({file("IMG_0001.JPG", 11 << 20)}, {file("img_0001.jpg", 11 << 20)})).size(), 1u);
  // "Ä" and "ä" differ only in non-ASCII case, so they stay different names.
  EXPECT_TRUE(pairs_of(two({file("\xC3\x84.bin", 11 << 20)}, {file("\xC3\xA4.bin", 11 << 20)})).empty());
  // A key of 65 files adds nothing; of 64 it does.
  auto spread = [&](int copies) {
    std::vector<Spec> extra;
    for (int i = 2; i < copies; ++i)
      extra.push_back(dir("o" + std::to_string(i), {file("same.bin", 11 << 20)}));
    return pairs_of(two({file("same.bin", 11 << 20)}, {file("same.bin", 11 << 20)}, extra));
  };
  EXPECT_TRUE(spread(65).empty());
  EXPECT_FALSE(spread(64).empty());
  // Files of 4,095 bytes count in the folders' bytes only, and lower the similarity.
  std::vector<Spec> small_a{file("big", 11 << 20)}, small_b{file("big", 11 << 20)};
  // The 1000 small files exist only in a. They raise a's bytes by 4,095,000 but add nothing
  // shared, so shared stays 11 MiB.
  for (int i = 0; i < 1000; ++i) small_a.push_back(file("s" + std::to_string(i), 4095));
  auto c = pairs_of(two(small_a, small_b));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].shared, 11u << 20);
  EXPECT_LT(c[0].similarity, 0.8);
  // Files under a development cache count nowhere.
  EXPECT_TRUE(pairs_of(two({dir("node_modules", {file("x", 11 << 20)})},
                           {dir("node_modules", {file("x", 11 << 20)})}))
                  .empty());
  // A folder and its own subfolder never pair.
  Tree nested =
      test::build_tree(dir("/r", {dir("a", {file("x", 11 << 20), dir("a", {file("x", 11 << 20)})})}));
  EXPECT_TRUE(pairs_of(nested).empty());
}

// Enough files for the key map to split into partitions and blocks: names longer than a word, in other
// ASCII case on one side, still pair one to one.
TEST(SimFoldersEstimate, ManyFilesAcrossPartitions) {
  // b has every other name in upper case. c repeats the first 5000 names with other sizes and must
  // pair with nothing.
  std::vector<Spec> a, b, c;
  uint64_t total = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string name = "photo_" + std::to_string(i) + ".jpeg";
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    a.push_back(file(name, 4096 + i));
    b.push_back(file(i % 2 ? upper : name, 4096 + i));
    if (i < 5000) c.push_back(file(name, 3000000 + i));
    total += 4096 + i;
  }
  Tree t = test::build_tree(dir("/r", {dir("a", a), dir("b", b), dir("c", c)}));
  auto pairs = pairs_of(t);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].a, test::id_named(t, "a"));
  EXPECT_EQ(pairs[0].b, test::id_named(t, "b"));
  // shared is the sum of 4096 + i over all 40000 files.
  EXPECT_EQ(pairs[0].shared, total);
  EXPECT_DOUBLE_EQ(pairs[0].similarity, 1.0);
}

TEST(SimFoldersEstimate, AtMost200ByShared) {
  std::vector<Spec> top;
  // Each of the 210 pairs shares one file of 11 MiB + i. The 200 largest are kept, in descending
  // order, so i runs from 209 down to 10.
  for (int i = 0; i < 210; ++i) {
    const uint64_t size = (11u << 20) + static_cast<uint64_t>(i);
    top.push_back(dir("a" + std::to_string(i), {file("f" + std::to_string(i), size)}));
    top.push_back(dir("b" + std::to_string(i), {file("f" + std::to_string(i), size)}));
  }
  Tree t = test::build_tree(dir("/r", top));
  auto c = pairs_of(t);
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(c.front().shared, (11u << 20) + 209);
  EXPECT_EQ(c.back().shared, (11u << 20) + 10);
}

// Keys are lower-cased relative paths, so "Readme.TXT" and "readme.txt" collide and the later one
// (size 2) wins. "Sub/X" becomes "sub/x", and node_modules is left out.
TEST(SimFoldersFileMap, CaseFoldedPathsTheLaterWins) {
  Tree t = test::build_tree(
      dir("/r", {dir("f", {file("Readme.TXT", 1), file("readme.txt", 2), dir("Sub", {file("X", 3)}),
                           dir("node_modules", {file("m", 4)})})}));
  auto m = folder_file_map(t, test::id_named(t, "f"), folder_class_map(t, 0));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("readme.txt").size, 2u);
  EXPECT_EQ(m.at("sub/x").size, 3u);
}

TEST(SimFoldersFinish, NestedRemovedAndCut) {
  std::vector<Spec> top;
  for (int i = 0; i < 120; ++i) top.push_back(dir("d" + std::to_string(i), {dir("x", {file("f", 1)})}));
  Tree t = test::build_tree(dir("/r", top));
  std::vector<SimFolderCandidate> v;
  for (uint32_t i = 0; i + 1 < 120; i += 2) {
    uint32_t a = test::id_named(t, "d" + std::to_string(i)),
             b = test::id_named(t, "d" + std::to_string(i + 1));
    // Each pair of top folders is followed by a pair of their "x" subfolders; the 60 nested pairs
    // are removed, leaving 60.
    v.push_back({1000u - i, 1, 1.0, 1, 1, a, b, true});
    // Their sub-folders pair too, and are nested in the pair above.
    v.push_back({999u - i, 1, 1.0, 1, 1, t.nodes[a].first_child, t.nodes[b].first_child, true});
  }
  EXPECT_EQ(sim_folders_finish(t, v).size(), 60u);
  // Builds 150 distinct, non-nested pairs of top folders, which the finish step caps at 100.
  std::vector<SimFolderCandidate> many;
  for (uint32_t i = 0; i < 120; ++i)
    for (uint32_t j = i + 1; j < 120 && many.size() < 150; ++j)
      many.push_back({1, 1, 1.0, 1, 1, test::id_named(t, "d" + std::to_string(i)),
                      test::id_named(t, "d" + std::to_string(j)), true});
  EXPECT_EQ(sim_folders_finish(t, many).size(), 100u);
  // A folder deleted while the files were read drops its pair.
  test::mark_removed(t, test::id_named(t, "d0"));
  // v[0] pairs d0 with d1 and is dropped; v[2] pairs d2 with d3 and keeps a resolved path.
  auto left = sim_folders_finish(t, {v[0], v[2]});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].a_path, "/r/d2");
}

TEST(SimJob, SlotsInstallCancelAndFinish) {
  // A slot holds at most one job. Installing a new one cancels the old, and of_scan returns the
  // job only for the scan id it was made for.
  SimSlot<SimFolderPair> slot;
  EXPECT_EQ(slot.of_scan(1), nullptr);
  slot.cancel();  // an empty slot: nothing happens
  auto first = sim_job_new<SimFolderPair>(1);
  slot.install(first);
  auto second = sim_job_new<SimFolderPair>(1);
  slot.install(second);
  EXPECT_TRUE(first->progress->cancelled);
  EXPECT_EQ(slot.of_scan(1), second);
  EXPECT_EQ(second->progress->done, 0u);
  EXPECT_FALSE(second->result);
  EXPECT_EQ(slot.of_scan(2), nullptr);
  // Finishing with an empty result stops the job, records the elapsed time, and writes "result" as
  // an empty array.
  sim_job_finish(*second, {});
  auto s = sim_folders_snapshot(*second);
  EXPECT_FALSE(s.running);
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(s.result->empty());
  EXPECT_TRUE(s.elapsed_ms);
  auto j = nlohmann::json::parse(sim_folders_status_json(s));
  EXPECT_EQ(j["result"], nlohmann::json::array());
  EXPECT_TRUE(j["elapsedMs"].is_number());
}

TEST(FolderCompare, GroupsAndTop) {
  FolderFileMap a, b;
  // The 51 shared entries have sizes 10 to 60. The top list keeps 50 of them, largest first, so
  // the first is 60.
  for (uint32_t i = 0; i < 51; ++i) a["same" + std::to_string(i)] = {i, 10 + i};
  b = a;
  a["sized"] = {100, 100};
  b["sized"] = {101, 300};
  a["bytes"] = {102, 50};
  b["bytes"] = {103, 50};
  a["mine"] = {104, 7};
  b["yours"] = {105, 8};
  // "bytes" has the same size on both sides but its id pair is marked differing, so it counts as
  // differing. "sized" differs by size and counts as 300 (b's size), which gives a total of 350.
  DifferingSet differing{{{102, 103}, true}};
  FolderCompare c = folder_compare_groups(a, b, differing);
  EXPECT_EQ(c.same.count, 51u);
  EXPECT_EQ(c.same.top.size(), 50u);
  EXPECT_EQ(c.same.top.front().second, 60u);
  EXPECT_EQ(c.differ.count, 2u);
  EXPECT_EQ(c.differ.bytes, 350u);
  EXPECT_EQ(c.differ.top.front(), std::make_pair(std::string("sized"), uint64_t{300}));
  EXPECT_EQ(c.only_a.count, 1u);
  EXPECT_EQ(c.only_b.bytes, 8u);
  auto j = nlohmann::json::parse(folder_compare_json(c));
  EXPECT_EQ(j["onlyB"], nlohmann::json::parse(R"({"count":1,"bytes":8,"top":[["yours",8]]})"));
  // Comparing a folder with itself leaves the differ group empty, with an empty top list.
  auto empty = nlohmann::json::parse(folder_compare_json(folder_compare_groups(a, a, {})));
  EXPECT_EQ(empty["differ"], nlohmann::json::parse(R"({"count":0,"bytes":0,"top":[]})"));
}

}  // namespace
}  // namespace kv
