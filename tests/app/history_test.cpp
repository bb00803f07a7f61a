// The history in the data folder: appends under the lock, the set-aside of a bad file, failed saves,
// junction_is_recorded, and history_list / history_restore through the router and the test host.
#include "app/history.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/host_client.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/ops/junctions.h"
#include "core/ops/restore.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Points KORVELUND_DATA_DIR at data/data and XDG_DATA_HOME at data/xdg, and clears the other
// data-dir variable, so history_path and the home trash both resolve inside the temporary folder.
class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path() + "/data");
    env.set("DALE_MARK_DATA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", data.path() + "/xdg");
  }
  std::string file() const { return data.path() + "/data/history.json"; }
  // One item of 5 bytes flagged true, total 5, no target, and a fixed note. The time is whole
  // seconds since the epoch and defaults to 1700000000.
  Entry entry(std::string kind, std::string path, uint64_t at = 1700000000) {
    Entry e = history_entry_new(std::move(kind), {{std::move(path), 5, true}}, 5, std::nullopt, "1 項完成",
                                std::chrono::system_clock::time_point(std::chrono::seconds(at)));
    return e;
  }
  test::TempDir data;
  test::EnvGuard env;
};

// The id is milliseconds and at is seconds: 1700000000 s gives id 1700000000000. A time 5 s before
// the epoch clamps at to 0. Appending the same entry twice keeps both, and list[0] has id
// 1700000000001, so the duplicate id was bumped by one and the newest comes first.
TEST_F(HistoryStore, FirstAppendMakesTheFolderAndTheClockRules) {
  Entry e = entry("recycle", "/a");
  EXPECT_EQ(e.id, 1700000000000u);
  EXPECT_EQ(e.at, 1700000000u);
  EXPECT_EQ(history_entry_new("merge", {}, 0, "/k", "", std::chrono::system_clock::time_point(-5s)).at, 0u);
  EXPECT_EQ(history_path(), file());
  history_append(e);
  history_append(e);
  auto list = history_entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 1700000000001u);
  // The first 64 characters pin the key order: id, at, kind, then items.
  EXPECT_EQ(history_list_json(list).substr(0, 64),
            R"([{"id":1700000000001,"at":1700000000,"kind":"recycle","items":[{)");
  // With no target and no undo, both are written as JSON null, after bytes and note.
  EXPECT_NE(history_list_json(list).find(R"("bytes":5,"target":null,"note":"1 項完成","undone":null})"),
            std::string::npos);
}

// A file that does not parse is copied to history.json.bad byte for byte, a warning is logged, and
// the new file holds just the new entry. When the path is a directory, the save fails with the OS
// error text, and the directory and its child are left in place.
TEST_F(HistoryStore, AnUnparsableFileIsSetAsideAndAnUnreadableOneIsNotOverwritten) {
  test::write_text(file(), "{\"entries\": [ broken");
  {
    test::StderrCapture err;
    history_append(entry("delete", "/b"));
    EXPECT_NE(err.text().find("[history] history.json could not be read"), std::string::npos);
  }
  EXPECT_EQ(test::read_text(file() + ".bad"), "{\"entries\": [ broken");
  EXPECT_EQ(history_entries().size(), 1u);

  fs::remove(file());
  fs::create_directories(file() + "/inside");
  test::StderrCapture err;
  history_append(entry("delete", "/c"));
  std::string text = err.text();
  EXPECT_NE(text.find("[history] save failed: Is a directory (os error 21)"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(file() + "/inside"));
  // A directory at the history path reads as an empty list rather than failing.
  EXPECT_TRUE(history_entries().empty());
}

// Eight threads append 30 entries each, all with the same timestamp. All 240 must survive, and the
// id bump must leave 240 distinct ids.
TEST_F(HistoryStore, ConcurrentAppendsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i)
        history_append(entry("merge", "/t" + std::to_string(t) + "/" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  auto list = history_entries();
  std::set<uint64_t> ids;
  for (const Entry& e : list) ids.insert(e.id);
  EXPECT_EQ(list.size(), 240u);
  EXPECT_EQ(ids.size(), 240u);
}

// Only a link recorded as the item of a move entry, still pointing at that entry's target, and not
// undone, counts as recorded.
TEST_F(HistoryStore, OnlyARecordedMoveLinkCounts) {
  const std::string far = data.path() + "/far", link = data.path() + "/link", own = data.path() + "/own";
  fs::create_directories(far);
  ASSERT_TRUE(create_junction(link, far));
  ASSERT_TRUE(create_junction(own, far));
  Entry move = entry("move", link);
  move.target = far;
  history_append(move);
  EXPECT_TRUE(junction_is_recorded(link));
  EXPECT_FALSE(junction_is_recorded(own));  // the user's own link
  EXPECT_FALSE(junction_is_recorded(far));  // not a link

  fs::remove(link);
  // Same path, other target: the record no longer matches.
  ASSERT_TRUE(create_junction(link, data.path() + "/elsewhere"));
  EXPECT_FALSE(junction_is_recorded(link));  // the link now points elsewhere
  fs::remove(link);
  ASSERT_TRUE(create_junction(link, far));
  // The history holds one entry, so front() is the move. Marking it undone makes the restored link
  // unrecorded again.
  ASSERT_TRUE(history_update([](std::vector<Entry>& l) { l.front().undone = 1700000100; }));
  EXPECT_FALSE(junction_is_recorded(link));  // moved back already
}

// Trash items as another program leaves them, in the home trash under XDG_DATA_HOME.
void trash_file(const std::string& xdg, const std::string& name, const std::string& original, time_t when) {
  // The content names the original path, so a restored file can be checked by what it holds. The
  // info file follows the freedesktop trash layout: a percent-encoded Path and a local
  // DeletionDate with no zone.
  test::write_text(xdg + "/Trash/files/" + name, "was " + original);
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  test::write_text(xdg + "/Trash/info/" + name + ".trashinfo",
                   "[Trash Info]\nPath=" + percent_encode_path(original) + "\nDeletionDate=" + date + "\n");
}

// Calls the base SetUp first, so the environment is set before the commands are registered.
class HistoryRestore : public HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    register_all_commands(router);
  }
  Reply call(std::string_view name, json args) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

// Of the five items, a and b come back (2). gone was never trashed (1). taken's original place is
// occupied, so it is left alone (1). failed was not a success, so it is not asked for. The note
// becomes the sentence, undone is set, and a second restore is refused.
TEST_F(HistoryRestore, RestoresCountsAndMarksTheEntry) {
  const std::string place = data.path() + "/place", xdg = data.path() + "/xdg";
  const time_t now = ::time(nullptr);
  Entry e = history_entry_new("recycle",
                              {{place + "/a", 1, true},
                               {place + "/b", 1, true},
                               {place + "/taken", 1, true},
                               {place + "/gone", 1, true},
                               {place + "/failed", 1, false}},
                              5, std::nullopt, "4 項完成，1 項失敗");
  // The job started 1000 s ago, so a, trashed 900 s ago, still falls inside the job's span, as do
  // the items trashed now.
  e.started = static_cast<uint64_t>(now) - 1000;  // a long job: its first items went early
  trash_file(xdg, "a", place + "/a", now - 900);
  trash_file(xdg, "b", place + "/b", now);
  trash_file(xdg, "taken", place + "/taken", now);
  trash_file(xdg, "failed", place + "/failed", now);
  // A new file at the original place of taken makes its restore a collision.
  test::write_text(place + "/taken", "new");
  history_append(e);
  const uint64_t id = history_entries().front().id;

  test::StderrCapture err;
  Reply r = call("history_restore", {{"id", id}});
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  const std::string sentence =
      "已從垃圾桶還原 2 項，1 項已不在垃圾桶，1 項原位置已經有同名的東西（沒動）";
  EXPECT_EQ(r.body, json(sentence).dump());
  EXPECT_NE(err.text().find(fmt::format(
                "[history] restore #{}: 2 restored, 1 not in the Recycle Bin, 1 already back", id)),
            std::string::npos);
  EXPECT_EQ(test::read_text(place + "/a"), "was " + place + "/a");
  EXPECT_TRUE(fs::exists(xdg + "/Trash/files/failed"));  // not asked for: its item failed
  Entry marked = history_entries().front();
  EXPECT_EQ(marked.note, sentence);
  ASSERT_TRUE(marked.undone);
  EXPECT_GE(*marked.undone, static_cast<uint64_t>(now));

  r = call("history_restore", {{"id", id}});
  EXPECT_EQ(r.body, "這筆已經還原過了");
}

// When nothing comes back, undone stays empty and the note is unchanged, so the entry can be
// restored later.
TEST_F(HistoryRestore, NothingBackLeavesTheEntryRestorable) {
  history_append(entry("recycle", data.path() + "/never"));
  const uint64_t id = history_entries().front().id;
  Reply r = call("history_restore", {{"id", id}});
  EXPECT_EQ(r.body, json("已從垃圾桶還原 0 項，1 項已不在垃圾桶").dump());
  EXPECT_FALSE(history_entries().front().undone);
  EXPECT_EQ(history_entries().front().note, "1 項完成");
}

// Runs through the host process and is skipped when the host was not built. A missing or non-JSON
// history lists as [], and an unknown id is refused.
TEST(HistoryThroughHost, RefusalsAndTheList) {
  test::Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  EXPECT_EQ(host.call("history_list"), (std::pair<bool, std::string>(true, "[]")));
  test::write_text(host.data_dir() + "/history.json", "not json");
  EXPECT_EQ(host.call("history_list"), (std::pair<bool, std::string>(true, "[]")));
  EXPECT_EQ(host.call("history_restore", {{"id", 1}}).second, "找不到這筆紀錄");

  std::vector<history::Entry> list(2);
  // Aggregate order: id, at, kind, items, bytes, target, note, then undone as the eighth field,
  // which the list check for 10 below confirms.
  list[0] = {3000, 3, "move", {{"/a", 1, true}}, 1, "/mnt/x/a", "搬好了", std::nullopt, std::nullopt};
  list[1] = {2000, 2, "recycle", {{"/b", 1, true}}, 1, std::nullopt, "1 項完成", 10, std::nullopt};
  ASSERT_TRUE(history::history_save(host.data_dir() + "/history.json", list));
  // A move entry is refused for restore, and a recycle entry with undone already set is refused as
  // done.
  EXPECT_EQ(host.call("history_restore", {{"id", 3000}}).second, "只有送到垃圾桶的項目可以還原");
  EXPECT_EQ(host.call("history_restore", {{"id", 2000}}).second, "這筆已經還原過了");
  json shown = host.call_json("history_list");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["target"], "/mnt/x/a");
  EXPECT_TRUE(shown[0]["undone"].is_null());
  EXPECT_EQ(shown[1]["undone"], 10);
}

}  // namespace
}  // namespace kv::app
