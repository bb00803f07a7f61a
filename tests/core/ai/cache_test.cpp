/*
 * Tests the AI explanation cache, which maps case-folded matched paths to explanations. It covers
 * how keys are folded, the exact stored JSON, which files are read back and which are refused, and
 * what loading a bad file does. The last test saves a cache into a data folder next to an
 * `ai-settings.json`. `ai_item_fields` then combines the cached answer for a path with the saved
 * provider choice.
 */
#include "core/ai/cache.h"
#include "core/ai/item.h"

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// Every field except `matched` and `title` is fixed: source `codex`, risk `Review`, `inside` false
// and empty evidence.
Explanation answer(std::string matched, std::string title) {
  return Explanation{"codex", std::move(title), "p", "d", "a", Level::Review, std::move(matched), false, ""};
}

TEST(AiCacheKeys, CaseFoldsPerCharacter) {
  AiCache c;
  // The key is folded per character, so `ÉTÉ` and `été` reach the same entry, while `matched`
  // keeps its original case.
  ai_cache_put(c, answer("/data/ÉTÉ", "summer"));
  EXPECT_EQ(ai_cache_get(c, "/data/été")->title, "summer");
  // A word-final capital sigma keys like any other sigma.
  ai_cache_put(c, answer("/data/ΟΔΟΣ", "road"));
  EXPECT_EQ(ai_cache_get(c, "/data/οδοσ")->title, "road");
  EXPECT_EQ(ai_cache_get(c, "/data/ΟΔΟΣ")->title, "road");
  EXPECT_EQ(ai_cache_get(c, "/data/other"), std::nullopt);
  // Two entries: the repeated sigma lookups read the one `ΟΔΟΣ` entry and add none.
  EXPECT_EQ(c.map.size(), 2u);
}

TEST(AiCacheFile, GoldenTextAndRoundTrip) {
  AiCache c;
  EXPECT_EQ(ai_cache_text(c), "{\n  \"map\": {}\n}");
  // The key folds to `/b\x` while `matched` stays `/B\x`. The backslash is escaped, the CJK title
  // is written raw, and entries come out in key order with `/a` first although it was put second.
  ai_cache_put(c, answer("/B\\x", "二"));
  ai_cache_put(c, Explanation{"rule", "t", "p", "d", "a", Level::Safe, "/a", true, "ev"});
  const std::string text =
      "{\n"
      "  \"map\": {\n"
      "    \"/a\": {\n"
      "      \"source\": \"rule\",\n"
      "      \"title\": \"t\",\n"
      "      \"purpose\": \"p\",\n"
      "      \"delete\": \"d\",\n"
      "      \"after\": \"a\",\n"
      "      \"risk\": \"safe\",\n"
      "      \"matched\": \"/a\",\n"
      "      \"inside\": true,\n"
      "      \"evidence\": \"ev\"\n"
      "    },\n"
      "    \"/b\\\\x\": {\n"
      "      \"source\": \"codex\",\n"
      "      \"title\": \"二\",\n"
      "      \"purpose\": \"p\",\n"
      "      \"delete\": \"d\",\n"
      "      \"after\": \"a\",\n"
      "      \"risk\": \"review\",\n"
      "      \"matched\": \"/B\\\\x\",\n"
      "      \"inside\": false,\n"
      "      \"evidence\": \"\"\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(ai_cache_text(c), text);
  auto back = ai_cache_parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->map, c.map);
}

// Accepted files: `evidence` may be missing and then reads as empty, unknown top-level keys are
// ignored, and a repeated map key keeps the last entry. A risk may also be a one-key object naming
// the level.
TEST(AiCacheFile, ReadingRules) {
  const std::string entry =
      R"({"source":"s","title":"t","purpose":"p","delete":"d","after":"a","risk":"keep","matched":"/m","inside":false)";
  auto ok = [](const std::string& text) { return ai_cache_parse(text).has_value(); };
  EXPECT_TRUE(ok(R"({"map":{"/m":)" + entry + "}}}"));  // no evidence
  EXPECT_EQ(ai_cache_parse(R"({"map":{"/m":)" + entry + "}}}")->map.at("/m").evidence, "");
  EXPECT_TRUE(ok(R"({"other":1,"map":{}})"));
  auto twice = ai_cache_parse(R"({"map":{"/m":)" + entry + R"(,"evidence":"1"},"/m":)" + entry +
                              R"(,"evidence":"2"}}})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->map.at("/m").evidence, "2");
  std::string risk_object = entry;
  // `6` is the length of `"keep"` including its quotes.
  risk_object.replace(risk_object.find(R"("keep")"), 6, R"({"safe":null})");
  EXPECT_EQ(ai_cache_parse(R"({"map":{"/m":)" + risk_object + "}}}")->map.at("/m").risk, Level::Safe);

  std::string no_inside = entry.substr(0, entry.find(R"(,"inside")"));
  // Refused files: no `map`, a null or array map, `map` given twice, a missing `inside`, a
  // duplicated field, null evidence, an unknown risk name, or trailing text.
  for (const std::string& bad : std::vector<std::string>{
           "{}", R"({"map":null})", R"({"map":[]})", R"({"map":{},"map":{}})",
           R"({"map":{"/m":)" + no_inside + "}}}", R"({"map":{"/m":)" + entry + R"(,"title":"again"}}})",
           R"({"map":{"/m":)" + entry + R"(,"evidence":null}}})",
           R"({"map":{"/m":)" + std::string(entry).replace(entry.find("keep"), 4, "risky") + "}}}",
           R"({"map":{}} x)"}) {
    EXPECT_FALSE(ok(bad)) << bad;
  }
}

TEST(AiCacheFile, BadFileIsKeptAsideAndFolderComesBack) {
  test::TempDir dir;
  std::string path = (dir.path() / "d" / "ai-explain-cache.json").string();
  // An entry missing required fields makes the whole file bad. Loading then gives an empty cache
  // and moves the file to `.bad`.
  test::write_text(path, R"({"map":{"/x":{"source":"s"}}})");
  EXPECT_TRUE(ai_cache_load(path).map.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(test::read_text(path + ".bad"), R"({"map":{"/x":{"source":"s"}}})");
  test::write_text(path, "second bad");
  EXPECT_TRUE(ai_cache_load(path).map.empty());
  // The second bad file replaces the first `.bad`, so only one is kept.
  EXPECT_EQ(test::read_text(path + ".bad"), "second bad");  // one generation

  // Saving recreates the removed folder `d`, and loading a missing file gives an empty cache.
  std::filesystem::remove_all(dir.path() / "d");
  AiCache c;
  ai_cache_put(c, answer("/m", "t"));
  ASSERT_TRUE(ai_cache_save(c, path).has_value());
  EXPECT_EQ(ai_cache_load(path).map.size(), 1u);
  EXPECT_TRUE(ai_cache_load((dir.path() / "missing.json").string()).map.empty());
}

TEST(AiItemFields, CachedAnswerAndChoice) {
  test::TempDir dir;
  test::write_text(dir.path() / "ai-settings.json", R"({"enabled":false,"provider":"codex"})");
  AiCache c;
  ai_cache_put(c, answer("/Data/É", "t"));
  ASSERT_TRUE(ai_cache_save(c, ai_cache_path(dir.str())).has_value());
  // The lookup folds `/data/é` to match the saved `/Data/É`. The writer emits the `ai` object,
  // then `aiEnabled` and `aiProvider` from the settings file.
  AiItemFields f = ai_item_fields("/data/é", dir.str());
  JsonObjectWriter w;
  ai_item_fields_json(w, f);
  EXPECT_EQ(std::move(w).finish(),
            R"({"ai":{"source":"codex","title":"t","purpose":"p","delete":"d","after":"a","risk":"review",)"
            R"("matched":"/Data/É","inside":false,"evidence":""},"aiEnabled":false,"aiProvider":"codex"})");
  EXPECT_EQ(ai_item_fields("/data/other", dir.str()).ai, std::nullopt);
}

}  // namespace
}  // namespace kv
