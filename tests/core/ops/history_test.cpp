/*
 * Tests the history file and list. history_serialise writes a fixed pretty JSON form that
 * history_parse reads back exactly, and parsing is all-or-nothing: one bad entry rejects the whole
 * file, while unknown keys are dropped and absent optional keys take defaults. history_read and
 * history_save handle the file on disk and report distinct load states. history_insert keeps the
 * list newest first, raises ids so they keep rising even when the clock goes back, and caps the
 * list at 300 entries.
 */
#include "core/ops/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_tree.h"

namespace kv::history {
namespace {

// Shared entry with a non-ASCII path, a path holding escaped quotes, one succeeded and one failed
// item, and no target or undone time, so both serialise as null.
Entry two_items() {
  Entry e;
  e.id = 1700000000000;
  e.at = 1700000000;
  e.kind = "recycle";
  e.items = {{"/home/u/下載/a.iso", 4096, true}, {"/home/u/b \"q\"", 10, false}};
  e.bytes = 4106;
  e.note = "1 項完成，1 項失敗";
  return e;
}

TEST(HistoryFile, WritesTheExactPrettyFormWithNullsAndNoFinalNewline) {
  Entry moved = two_items();
  moved.id = 1700000000001;
  moved.kind = "move";
  moved.items.resize(1);
  moved.target = "/mnt/d/Korvelund 搬過來的資料夾/a";
  moved.undone = 1700000100;
  // Keys come out in a fixed order with two spaces per level, and the closing brace ends the text
  // with no newline.
  const std::string expected = R"({
  "entries": [
    {
      "id": 1700000000001,
      "at": 1700000000,
      "kind": "move",
      "items": [
        {
          "path": "/home/u/下載/a.iso",
          "size": 4096,
          "ok": true
        }
      ],
      "bytes": 4106,
      "target": "/mnt/d/Korvelund 搬過來的資料夾/a",
      "note": "1 項完成，1 項失敗",
      "undone": 1700000100
    },
    {
      "id": 1700000000000,
      "at": 1700000000,
      "kind": "recycle",
      "items": [
        {
          "path": "/home/u/下載/a.iso",
          "size": 4096,
          "ok": true
        },
        {
          "path": "/home/u/b \"q\"",
          "size": 10,
          "ok": false
        }
      ],
      "bytes": 4106,
      "target": null,
      "note": "1 項完成，1 項失敗",
      "undone": null
    }
  ]
})";
  // Entries are written in the given order, here the higher id first; they are not re-sorted.
  EXPECT_EQ(history_serialise({moved, two_items()}), expected);
  EXPECT_EQ(history_serialise({}), "{\n  \"entries\": []\n}");
  auto back = history_parse(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<Entry>{moved, two_items()}));
}

TEST(HistoryFile, OptionalKeysDefaultAndComeBackOnRewrite) {
  // Unknown keys at the top, entry and item levels are ignored, and note, target and undone may be
  // absent; a rewrite does not keep the unknown keys.
  auto read = history_parse(
      R"({"other":1,"entries":[{"id":5,"at":1,"kind":"merge","items":[{"path":"/a","size":1,"ok":true,"x":0}],"bytes":1,"extra":"y"}]})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].note, "");
  EXPECT_FALSE((*read)[0].target);
  EXPECT_FALSE((*read)[0].undone);
  std::string text = history_serialise(*read);
  EXPECT_NE(text.find("\"target\": null,\n      \"note\": \"\",\n      \"undone\": null\n"),
            std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);

  Entry late = two_items();
  // started is written after undone only when it is set, which is why the first test's output has
  // no such key.
  late.started = 1699999000;
  text = history_serialise({late});
  EXPECT_NE(text.find("\"undone\": null,\n      \"started\": 1699999000\n"), std::string::npos);
  EXPECT_EQ(history_parse(text).value().front().started, 1699999000u);
}

TEST(HistoryFile, AnyFaultMakesTheWholeFileUnreadable) {
  const char* good = R"({"id":1,"at":1,"kind":"delete","items":[],"bytes":0})";
  // The fourth case puts a good entry before one that lacks bytes; the file still fails as a
  // whole, since the same good entry parses on its own below.
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"entries":{}})",
      R"({"entries":[)" + std::string(good) + R"(,{"id":2,"at":1,"kind":"delete","items":[]}]})",
      R"({"entries":[{"id":-1,"at":1,"kind":"delete","items":[],"bytes":0}]})",
      R"({"entries":[{"id":1.5,"at":1,"kind":"delete","items":[],"bytes":0}]})",
      R"({"entries":[{"id":1,"id":2,"at":1,"kind":"delete","items":[],"bytes":0}]})",
      R"({"entries":[{"id":1,"at":1,"kind":"delete","items":[{"path":"/a","size":1}],"bytes":0}]})",
      R"({"entries":[{"id":1,"at":1,"kind":"delete","items":[],"bytes":0,"note":3}]})",
      R"({"entries":[]} x)",
  };
  for (const std::string& c : cases) EXPECT_FALSE(history_parse(c)) << c;
  EXPECT_TRUE(history_parse(R"({"entries":[)" + std::string(good) + "]}"));
}

TEST(HistoryFile, LoadTellsMissingUnparsableAndUnreadableApart) {
  test::TempDir d;
  EXPECT_EQ(history_read((d.path() / "none.json").string()).state, LoadState::Missing);
  test::write_text(d.path() / "bad.json", "{");
  EXPECT_EQ(history_read((d.path() / "bad.json").string()).state, LoadState::Unparsable);
  std::filesystem::create_directories(d.path() / "dir.json/x");
  auto dir = history_read((d.path() / "dir.json").string());
  EXPECT_EQ(dir.state, LoadState::ReadError);
  EXPECT_NE(dir.error.find("os error"), std::string::npos);

  // Saving into missing folders must create them and leave no .tmp file behind.
  const std::string path = (d.path() / "deep/er/history.json").string();
  ASSERT_TRUE(history_save(path, {two_items()}));
  EXPECT_EQ(history_load(path), std::vector<Entry>{two_items()});
  EXPECT_FALSE(std::filesystem::exists(d.path() / "deep/er/history.json.tmp"));
}

TEST(HistoryInsert, IdsRiseAboveTheNewestAndTheListKeeps300) {
  std::vector<Entry> list;
  Entry a = two_items();
  history_insert(list, a);
  history_insert(list, a);  // same second
  // A second insert in the same second gets the newest id plus one and goes to the front.
  EXPECT_EQ(list[0].id, a.id + 1);
  EXPECT_EQ(list[1].id, a.id);
  Entry earlier = a;  // clock set back an hour
  earlier.at -= 3600;
  earlier.id = earlier.at * 1000;
  history_insert(list, earlier);
  // The set-back clock gives a lower id, which is raised to newest + 1, while at keeps the earlier
  // time.
  EXPECT_EQ(list[0].id, a.id + 2);
  EXPECT_EQ(list[0].at, a.at - 3600);

  std::vector<Entry> full;
  Entry zero;
  history_insert(full, zero);
  // An id of zero on an empty list becomes 1.
  EXPECT_EQ(full[0].id, 1u);
  for (int i = 1; i < 299; ++i) history_insert(full, zero);
  ASSERT_EQ(full.size(), 299u);
  history_insert(full, zero);
  EXPECT_EQ(full.size(), 300u);
  EXPECT_EQ(full.back().id, 1u);
  // The 301st insert drops the back entry, id 1, so ids 2 to 301 remain.
  history_insert(full, zero);
  EXPECT_EQ(full.size(), 300u);
  EXPECT_EQ(full.back().id, 2u);  // the oldest is gone
  EXPECT_EQ(full.front().id, 301u);
}

}  // namespace
}  // namespace kv::history
