/*
 * Checks how similarity results are cut for display and written as JSON. sim_result_rows keeps at
 * most 300 groups of at most 100 rows each, drops members whose node is removed or absent, and
 * still counts every member in the totals. The JSON writers emit keys in a fixed order and write
 * null for unset values. picture_sequence_part keeps the first 300 sequence rows but totals all
 * sequences.
 */
#include "core/dupes/simresult.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dupes/simimages.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using json = nlohmann::ordered_json;  // keeps the key order for the comparisons

Tree photos() {
  using test::dir;
  using test::file;
  return test::build_tree(
      dir("/r", {dir("a", {file("x.jpg", 10), file("y.jpg", 20)}), dir("gone", {file("z.jpg", 30)})}));
}

TEST(SimResultRows, CutsToWhatIsShownAndCountsEverything) {
  Tree t = photos();
  const uint32_t x = test::id_named(t, "x.jpg"), y = test::id_named(t, "y.jpg"), z = test::id_named(t, "z.jpg");
  t.tags[test::id_named(t, "a")] = 1;
  test::mark_removed(t, test::id_named(t, "gone"));
  std::vector<std::vector<SimMember>> groups;
  // 450 groups: the first of 250 members, then pairs; the second group names a removed and a missing node.
  groups.push_back(std::vector<SimMember>(250, SimMember{10, x, 5, 640, 480, 0}));
  // Of these three members only y survives: z lies below a removed folder, and 999 is no node of
  // the tree.
  groups.push_back({{20, y, 6, 1, 2, 0}, {30, z, 7, 1, 2, 0}, {1, 999, 0, 0, 0, 0}});
  for (int i = 0; i < 448; ++i) groups.push_back({{1, x, 0, 0, 0, 0}, {1, y, 0, 0, 0, 0}});
  SimSequencePart seqs;
  for (int i = 0; i < 300; ++i) seqs.rows.push_back({"/r/a", "img_#.jpg", 5, 50, x, "/r/a/x.jpg"});
  seqs.count = 320, seqs.files = 1600, seqs.bytes = 16000;
  const SimMediaResult r = sim_result_rows(t, groups, seqs, 1234);
  EXPECT_EQ(r.total_groups, 450u);
  // Totals count every member given, including the two dropped ones.
  EXPECT_EQ(r.total_files, 250u + 3 + 448 * 2);
  ASSERT_EQ(r.groups.size(), 300u);
  EXPECT_EQ(r.more.size(), 300u);
  EXPECT_EQ(r.groups[0].size(), 100u);
  // The 150 rows past the first 100 are reported only as a count.
  EXPECT_EQ(r.more[0], 150u);
  ASSERT_EQ(r.groups[1].size(), 1u);
  EXPECT_EQ(r.more[1], 0u);
  const SimRow& row = r.groups[1][0];
  EXPECT_EQ(row.name, "y.jpg");
  EXPECT_EQ(row.folder, "/r/a");
  EXPECT_EQ(row.path, "/r/a/y.jpg");
  // Folder a carries a tag, and y.jpg below it is reported as kept.
  EXPECT_TRUE(row.kept);
  EXPECT_EQ(r.sequences.size(), 300u);
  EXPECT_EQ(r.seq_count, 320u);

  const json j = json::parse(sim_media_result_json(r));
  EXPECT_EQ(j["groups"][1][0].dump(),
            R"({"id":)" + std::to_string(y) +
                R"(,"name":"y.jpg","folder":"/r/a","path":"/r/a/y.jpg","size":20,"mtime":6,"width":1,"height":2,)"
                R"("duration":0.0,"kept":true})");
  // Sequence rows pass through unchanged. seqCount and seqFiles are the totals passed in, not row
  // counts.
  EXPECT_EQ(j["sequences"][0].dump(), R"({"folder":"/r/a","pattern":"img_#.jpg","count":5,"bytes":50,"firstId":)" +
                                          std::to_string(x) + R"(,"firstPath":"/r/a/x.jpg"})");
  EXPECT_EQ(j["seqFiles"], 1600);
}

TEST(SimResultJson, EmptyResultAndStatusKeysInOrder) {
  const Tree t = photos();
  SimStatus s;
  s.running = false, s.done = 3, s.total = 4, s.read_bytes = 5, s.cache_hits = 6, s.elapsed_ms = 12.5;
  s.result = sim_result_rows(t, {}, {}, 0);
  EXPECT_EQ(sim_status_json(s),
            R"({"running":false,"stage":0,"done":3,"total":4,"readBytes":5,"cacheHits":6,"elapsedMs":12.5,)"
            R"("cancelled":false,"result":{"files":0,"groups":[],"more":[],"totalGroups":0,"totalFiles":0,)"
            R"("sequences":[],"seqCount":0,"seqFiles":0,"seqBytes":0}})");
  // An unset elapsed time and an unset result are written as null rather than left out.
  s.running = true, s.elapsed_ms.reset(), s.result.reset();
  EXPECT_EQ(sim_status_json(s), R"({"running":true,"stage":0,"done":3,"total":4,"readBytes":5,"cacheHits":6,)"
                                R"("elapsedMs":null,"cancelled":false,"result":null})");
  // No status at all is the JSON literal null.
  EXPECT_EQ(sim_status_json(std::nullopt), "null");
}

TEST(PictureSequencePart, RowsOfTheFirst300AndTotalsOfAll) {
  std::vector<MediaHash> items;
  MediaSequences found;
  for (uint32_t i = 0; i < 320; ++i) {
    MediaHash m;
    m.id = 1000 + i;
    m.path = "/s" + std::to_string(i) + "/p1.jpg";
    items.push_back(m);
    // Each sequence holds one member (index i) and 7 bytes. Files therefore total 320 and bytes
    // 2240 across all sequences, though only 300 become rows.
    found.sequences.push_back({"/s" + std::to_string(i), "p#.jpg", {i}, 7});
  }
  const SimSequencePart part = picture_sequence_part(found, items);
  ASSERT_EQ(part.rows.size(), 300u);
  EXPECT_EQ(part.count, 320u);
  EXPECT_EQ(part.files, 320u);
  EXPECT_EQ(part.bytes, 320u * 7);
  // A row's first id and path come from the item its first member indexes.
  EXPECT_EQ(part.rows[299].first_id, 1299u);
  EXPECT_EQ(part.rows[299].first_path, "/s299/p1.jpg");
}

}  // namespace
}  // namespace kv
