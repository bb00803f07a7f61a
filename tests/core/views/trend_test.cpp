/*
 * Tests the trend history: reading and writing its JSON, refusing damaged text, keeping a bounded
 * number of snapshots per root, building per-child series, and recording a tree's snapshot into a
 * data folder. The reader is checked on an object form and on a nested-array form. The recorder is
 * checked on a fresh folder and on one whose history file cannot be read.
 */
#include "core/views/trend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// Size 100 and 2 files are fixed, so each test varies only the root, the time and the top
// children.
Snapshot snap(std::string root, uint64_t at, std::vector<std::pair<std::string, uint64_t>> top = {}) {
  return Snapshot{std::move(root), at, 100, 2, std::move(top)};
}

TEST(Trend, ReaderForms) {
  const char* compact = R"({"snaps":[{"root":"/d","at":5,"size":9,"files":1,"top":[["a",3]]}]})";
  auto h = trend_history_parse(compact);
  ASSERT_TRUE(h);
  // The compact object form writes back byte for byte, so history_json emits the keys in this
  // order with no spaces.
  EXPECT_EQ(history_json(*h), compact);
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"x":1,"snaps":[{"top":[],"files":1,"size":9,"at":5,"root":"/d"}]})", true},
      {R"([[["/d",5,9,1,[["a",3]]]]])", true},
      {"{\"snaps\":[]}  \n", true},
      {R"({"snaps":[],"snaps":[]})", false},
      {R"({"snaps":[]} x)", false},
      {R"({"snaps":[{"root":"/d","at":5,"size":9,"files":1}]})", false},
      {R"({"snaps":[{"root":"/d","at":-5,"size":9,"files":1,"top":[]}]})", false},
      {R"({"snaps":[{"root":"/d","at":5,"size":9,"files":1,"top":[["a"]]}]})", false},
  };
  // Accepted: unknown keys, any key order, the nested-array form and trailing whitespace. Refused:
  // a repeated key, trailing text, a missing "top", a negative time and a top entry without a
  // size.
  for (const auto& c : cases) EXPECT_EQ(trend_history_parse(c.text).has_value(), c.ok) << c.text;
}

TEST(Trend, DamagedFileNeverReads) {
  const std::string good =
      R"({"snaps":[{"root":"/d\u00e9","at":5,"size":9,"files":1,"top":[["a",3],["b",1]]},)"
      R"(["/e",6,7,8,[]]]})";
  ASSERT_TRUE(trend_history_parse(good));
  // Every cut short of the whole text, and every byte turned into one that is never valid, is refused.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(trend_history_parse(good.substr(0, n))) << n;
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // 0xff is never a valid byte in UTF-8 text, so the change cannot turn into another valid
    // reading.
    bad[i] = '\xff';
    EXPECT_FALSE(trend_history_parse(bad)) << i;
  }
}

TEST(Trend, CapPerRootAndSelection) {
  TrendHistory h;
  trend_snapshot_add(h, snap("/Data", 1000));
  trend_snapshot_add(h, snap("/other", 1));
  for (uint64_t i = 0; i < 200; ++i) trend_snapshot_add(h, snap(i % 2 ? "/data" : "/Data", i));
  // 202 adds leave 201. The three spellings of /Data count as one root capped at 200, so one of
  // its 201 snapshots was dropped, and /other keeps its one.
  EXPECT_EQ(h.snaps.size(), 201u);
  EXPECT_EQ(h.snaps[0].root, "/other");  // the first /Data, though newest by time, went first
  // Matching ignores letter case and a trailing slash, so "/DATA/" finds all 200.
  auto mine = trend_snaps_of_root(h, "/DATA/");
  EXPECT_EQ(mine.size(), 200u);
  EXPECT_EQ(mine.front().at, 0u);

  // Series: "全部" plus the newest snapshot's five largest; a child missing from a snapshot gives 0.
  std::vector<Snapshot> s = {snap("/d", 1, {{"Ä", 5}, {"b", 1}}),
                             snap("/d", 2, {{"B", 7}, {"c", 6}, {"d", 5}, {"e", 4}, {"f", 3}, {"ä", 2}})};
  TrendSeries series = trend_series(s, 5);
  ASSERT_EQ(series.size(), 6u);
  EXPECT_EQ(series[0].first, "全部");
  EXPECT_EQ(series[1].first, "B");
  // "B" is the newest snapshot's largest child, and the older snapshot's "b" supplies its 1, so
  // child names match without regard to case.
  EXPECT_EQ(series[1].second, (std::vector<uint64_t>{1, 7}));
  EXPECT_EQ(series[2].second, (std::vector<uint64_t>{0, 6}));
  // With no snapshots the series still holds the total, with an empty list of values.
  EXPECT_EQ(trend_json({}, trend_series({}, 5)), R"({"snaps":[],"series":[["全部",[]]]})");
}

TEST(Trend, RecordsKeepsABadFileAndSaves) {
  test::TempDir tmp;
  Tree t = test::build_tree(dir("/r", {file("big", 30), file("small", 10)}));
  ASSERT_TRUE(trend_record_snapshot(tmp.path(), t, 7));
  auto h = trend_history_load(trend_history_path(tmp.path()));
  ASSERT_EQ(h.snaps.size(), 1u);
  // Top children are listed largest first, with their sizes from the tree.
  EXPECT_EQ(h.snaps[0].top, (std::vector<std::pair<std::string, uint64_t>>{{"big", 30}, {"small", 10}}));
  // No temporary file is left behind after a successful save.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "scan-history.json.tmp"));

  test::write_text(tmp.path() / "scan-history.json", "not json");
  ASSERT_TRUE(trend_record_snapshot(tmp.path(), t, 8));
  // The unreadable history is kept aside under ".bad" with its text unchanged, and a new history
  // holds only the new snapshot.
  EXPECT_EQ(test::read_text(tmp.path() / "scan-history.json.bad"), "not json");
  EXPECT_EQ(trend_history_load(trend_history_path(tmp.path())).snaps.size(), 1u);
}

}  // namespace
}  // namespace kv
