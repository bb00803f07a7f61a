/*
 * Checks the tag store: tags_save writes a pretty-printed JSON list, tags_read refuses malformed
 * files while tags_load turns any failure into an empty set, tag_key folds case and trailing
 * slashes, and tag_set_entry adds, changes or removes one entry. TagStore loads its file once
 * through TagStoreHold and moves a refused file aside. tree_tags_refresh and tag_map_build turn
 * stored paths into node ids of a complete tree, rebuilding only when tag_version or the tree's
 * generation changes, and is_kept reads the result.
 */
#include "core/views/tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

// Binary mode, so the text compared is the file's exact bytes.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(TagFile, SavesTheExactPrettyFormForSomeTagsAndForNone) {
  test::TempDir tmp;
  const auto path = std::filesystem::path(tmp.path()) / "sub" / "tags.json";
  // Each Tag is path, kind and added; the second path mixes non-ASCII, quotes and a backslash to
  // test escaping.
  Tags tags{{{"/home/me/Data", 1, 1700000000}, {"/home/me/下載 \"x\"\\y", 2, 5}}};
  // The missing "sub" folder is created.
  ASSERT_TRUE(tags_save(tags, path));
  // Two-space indentation and no trailing newline; non-ASCII stays raw while quotes and
  // backslashes are escaped.
  EXPECT_EQ(read_all(path),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"path\": \"/home/me/Data\",\n"
            "      \"kind\": 1,\n"
            "      \"added\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/home/me/下載 \\\"x\\\"\\\\y\",\n"
            "      \"kind\": 2,\n"
            "      \"added\": 5\n"
            "    }\n"
            "  ]\n"
            "}");
  // No staging file stays behind after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(tags_load(path), tags);

  ASSERT_TRUE(tags_save(Tags{}, path));
  // An empty list still writes the list key.
  EXPECT_EQ(read_all(path), "{\n  \"list\": []\n}");
  EXPECT_EQ(tags_load(path), Tags{});
}

TEST(TagFile, BrokenFilesReadAsEmptyAndPositionalFormsLoad) {
  test::TempDir tmp;
  const auto path = std::filesystem::path(tmp.path()) / "tags.json";
  // Refused in turn: empty text, a leading UTF-8 BOM, a wrong top-level key, a missing added,
  // kinds 300, 1.5 and −1, a repeated key, trailing text, and a two-item array entry.
  const char* refused[] = {
      "",
      "\xEF\xBB\xBF{\"list\":[]}",
      R"({"lists":[]})",
      R"({"list":[{"path":"/a","kind":1}]})",
      R"({"list":[{"path":"/a","kind":300,"added":3}]})",
      R"({"list":[{"path":"/a","kind":1.5,"added":3}]})",
      R"({"list":[{"path":"/a","kind":-1,"added":3}]})",
      R"({"list":[{"path":"/a","kind":1,"kind":1,"added":3}]})",
      R"({"list":[{"path":"/a","kind":1,"added":3}]} x)",
      R"({"list":[["/a",1]]})",
  };
  for (const char* text : refused) {
    write_all(path, text);
    // tags_read reports the failure, and tags_load turns it into an empty set.
    EXPECT_FALSE(tags_read(path)) << text;
    EXPECT_EQ(tags_load(path), Tags{}) << text;
  }
  const Tags want{{{"/a", 1, 3}}};
  // Accepted: the object form, a three-item array per entry, a bare array wrapping a list of
  // arrays, and extra keys with any field order and trailing spaces.
  const char* accepted[] = {
      R"({"list":[{"path":"/a","kind":1,"added":3}]})",
      R"({"list":[["/a",1,3]]})",
      R"([[["/a",1,3]]])",
      R"({"other":1,"list":[{"added":3,"note":"x","kind":1,"path":"/a"}]}  )",
  };
  for (const char* text : accepted) {
    write_all(path, text);
    EXPECT_EQ(tags_load(path), want) << text;
  }
  // A missing file loads as empty too.
  EXPECT_EQ(tags_load(std::filesystem::path(tmp.path()) / "missing.json"), Tags{});
}

TEST(TagFile, UnknownKeysAreDroppedAtTheNextSave) {
  test::TempDir tmp;
  const auto path = std::filesystem::path(tmp.path()) / "tags.json";
  // Unknown keys at both levels.
  write_all(path, R"({"list":[{"path":"/a","kind":7,"added":3,"colour":"red"}],"v":2})");
  Tags t = tags_load(path);
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].kind, 7);  // a hand-edited kind is carried through
  ASSERT_TRUE(tags_save(t, path));
  // Saving writes only known fields, so "colour" is gone.
  EXPECT_EQ(read_all(path).find("colour"), std::string::npos);
}

TEST(TagKey, CaseAndTrailingSlashesDoNotMatter) {
  // Keys are lowercased and lose trailing slashes.
  EXPECT_EQ(tag_key("/Data/"), "/data");
  EXPECT_EQ(tag_key("/data"), "/data");
  EXPECT_EQ(tag_key("/DATA//"), "/data");
  // The root stays "/", however many slashes it has.
  EXPECT_EQ(tag_key("/"), "/");
  EXPECT_EQ(tag_key("///"), "/");
  // Case folding covers non-ASCII: uppercase Ä, Ö and dotted İ meet their lowercase forms.
  EXPECT_EQ(tag_key("/ÄÖ/İ"), tag_key("/äö/i̇"));
  EXPECT_EQ(tag_key("/a\\b"), "/a\\b");  // a backslash is a name character
}

TEST(TagEntries, SetChangeKeepAndRemove) {
  Tags t;
  // Entries match by tag_key, but the stored path keeps the first spelling, minus its trailing
  // slash.
  EXPECT_TRUE(tag_set_entry(t, "/Data/", 1, 10));
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].path, "/Data");
  EXPECT_FALSE(tag_set_entry(t, "/DATA", 1, 20));  // same kind: even added stays
  EXPECT_EQ(t.list[0].added, 10u);
  // A new kind replaces kind and added, while the path text stays as first stored.
  EXPECT_TRUE(tag_set_entry(t, "/data", 2, 30));
  EXPECT_EQ(t.list[0], (Tag{"/Data", 2, 30}));
  EXPECT_TRUE(tag_set_entry(t, "/b", 1, 40));
  // Kind 0 removes; when there is no such entry nothing changes and false comes back.
  EXPECT_FALSE(tag_set_entry(t, "/none", 0, 0));
  EXPECT_TRUE(tag_set_entry(t, "/data/", 0, 0));
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].path, "/b");
  // The root can be tagged, and it is appended at the end.
  EXPECT_TRUE(tag_set_entry(t, "/", 1, 1));
  EXPECT_EQ(t.list.back().path, "/");
}

TEST(TagStore, ADamagedFileIsSetAsideOnceAtLoad) {
  test::TempDir tmp;
  const auto path = std::filesystem::path(tmp.path()) / "tags.json";
  // The entry lacks "added", so the file is refused.
  write_all(path, R"({"list":[{"path":"/keep-me","kind":1}]})");
  TagStore store;
  store.path_of = [&] { return path; };
  {
    TagStoreHold hold(store);
    EXPECT_TRUE(hold.tags().list.empty());
  }
  // The refused file is renamed to tags.json.bad with its bytes intact.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_all(path.string() + ".bad"), R"({"list":[{"path":"/keep-me","kind":1}]})");
  // Loaded once: a file written afterwards is not read again.
  write_all(path, R"({"list":[]})");
  // The store loads only once, so the file written since is neither read nor moved aside.
  TagStoreHold again(store);
  EXPECT_TRUE(again.tags().list.empty());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(TagMap, KeepMarksFollowTheStoreAndTheTree) {
  test::TempDir tmp;
  TagStore store;
  const auto path = std::filesystem::path(tmp.path()) / "tags.json";
  store.path_of = [&] { return path; };
  Tree t = test::build_tree(
      dir("/r", {dir("Keep", {dir("rev", {file("x", 1)}), file("y", 2)}), dir("other", {file("z", 3)})}));
  const uint32_t keep = test::id_named(t, "Keep"), rev = test::id_named(t, "rev"), x = test::id_named(t, "x"),
                 z = test::id_named(t, "z");
  {
    TagStoreHold hold(store);
    // Stored through a hold under differently cased and slashed paths; /elsewhere is not in the
    // tree.
    tag_set_entry(hold.tags(), "/r/keep/", TAG_KEEP, 1);
    tag_set_entry(hold.tags(), "/R/Keep/rev", TAG_REVIEW, 1);
    tag_set_entry(hold.tags(), "/elsewhere", TAG_KEEP, 1);
  }
  // Bumping tag_version is what tells tree_tags_refresh that the store changed.
  tag_version().fetch_add(1);

  // A tree still being built gets no map.
  t.complete = false;
  tree_tags_refresh(t, store);
  EXPECT_TRUE(t.tags.empty());
  t.complete = true;
  tree_tags_refresh(t, store);
  // Paths resolve to node ids case-insensitively, and the unmatched entry is dropped.
  EXPECT_EQ(t.tags, (TagMap{{keep, TAG_KEEP}, {rev, TAG_REVIEW}}));
  EXPECT_TRUE(is_kept(t, x));  // review below keep still keeps
  EXPECT_TRUE(is_kept(t, rev));
  // Keep reaches only the node and its descendants; the other branch and the root stay unkept.
  EXPECT_FALSE(is_kept(t, z));
  EXPECT_FALSE(is_kept(t, 0));

  // Nothing moved: no rebuild (a hand change of the map survives).
  t.tags[z] = TAG_KEEP;
  tree_tags_refresh(t, store);
  EXPECT_TRUE(t.tags.contains(z));
  {
    TagStoreHold hold(store);
    tag_set_entry(hold.tags(), "/r/Keep", 0, 0);
  }
  tag_version().fetch_add(1);
  // After Keep's entry is removed and the version bumped, only the review mark remains.
  tree_tags_refresh(t, store);
  EXPECT_EQ(t.tags, (TagMap{{rev, TAG_REVIEW}}));
  EXPECT_FALSE(is_kept(t, x));  // review alone keeps nothing

  // A removed node is no longer found once the generation moves.
  test::mark_removed(t, rev);  // moves the generation
  // The new generation forces a rebuild, and the removed node no longer resolves.
  tree_tags_refresh(t, store);
  EXPECT_TRUE(t.tags.empty());
}

TEST(TagMap, LaterEntriesWinAndBigFoldersResolveLikeSmallOnes) {
  std::vector<test::Spec> many;
  for (int i = 0; i < 100; ++i) many.push_back(file("F" + std::to_string(i), 1));
  many.push_back(file("dup", 1));
  many.push_back(file("DUP", 1));
  Tree t = test::build_tree(dir("/", {dir("big", std::move(many))}));
  TagMap map;
  // Entries apply in order: F7 is tagged twice under different spellings and the later kind 2
  // wins; "/nope" matches nothing, leaving three entries.
  tag_map_build({{"/big/f7", 1, 0}, {"/BIG/F7/", 2, 0}, {"/big/dup", 1, 0}, {"/", 2, 0}, {"/nope", 1, 0}}, t,
                map);
  const uint32_t f7 = test::id_named(t, "F7");
  EXPECT_EQ(map.at(f7), 2);
  EXPECT_EQ(map.at(0), 2);
  // Of the two names dup and DUP, "/big/dup" resolves to the one spelled exactly so.
  EXPECT_EQ(map.at(*find_path(t, "/big/dup")), 1);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(*find_path(t, "/big/dup"), test::id_named(t, "dup"));
}

}  // namespace
}  // namespace kv
