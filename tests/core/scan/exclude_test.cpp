/*
 * Tests the folder exclusion rules from end to end. It checks how a folder's name and full path
 * are matched against the three rule kinds (names, paths and globs), how the wildcard matcher and
 * rule normalization behave, how the rules that exclude a given folder are removed, and how the
 * rule file exclude.json is written, read and recovered. exclude_matcher_new compiles each rule
 * set before exclude_match is asked about one folder. Rule text is trimmed and case-folded only
 * for comparison, so stored and saved rules keep the spelling they were given. Each file test
 * works in its own fresh temporary folder.
 */
#include "core/scan/exclude.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// One matching check. It holds the rules as names, paths and globs, the folder's own name and its
// full path, and whether that folder must be left out; what labels a failing case.
struct MatchCase {
  const char* what;
  ExcludeRules rules;
  const char* name;
  const char* path;
  bool excluded;
};

TEST(ExcludeMatch, RulesOfEachKind) {
  const MatchCase cases[] = {
      {"name rule with blanks, other case",
       {{"  Node_Modules \t"}, {}, {}},
       "NODE_MODULES",
       "/w/a/NODE_MODULES",
       true},
      {"name rule at depth", {{"Node_Modules"}, {}, {}}, "Node_modules", "/w/a/b/c/Node_modules", true},
      {"name rule other folder", {{"node_modules"}, {}, {}}, "node_module", "/w/node_module", false},
      {"name rule, non-ASCII case", {{"ÄRGER"}, {}, {}}, "ärger", "/w/ärger", true},
      {"path rule with trailing slash", {{}, {"/Data/Cache/"}, {}}, "cache", "/data/cache", true},
      {"path rule is not a prefix rule", {{}, {"/Data/Cache/"}, {}}, "cache2", "/data/cache2", false},
      {"root path rule matches no child", {{}, {"/"}, {}}, "x", "/x", false},
      {"glob needs the slash after cache", {{}, {}, {"*/cache/*"}}, "cache", "/w/a/cache", false},
      {"glob below cache", {{}, {}, {"*/cache/*"}}, "b", "/w/a/cache/b", true},
      {"glob ending in a name", {{}, {}, {"*/CACHE"}}, "Cache", "/w/x/y/Cache", true},
      {"question marks are characters", {{}, {}, {"/d/??"}}, "éa", "/d/éa", true},
      {"question marks count exactly", {{}, {}, {"/d/??"}}, "abc", "/d/abc", false},
      {"white space only rules are ignored", {{"  "}, {" "}, {"\t"}}, " ", "/w/ ", false},
      {"glob with blanks is trimmed", {{}, {}, {"  /w/*x  "}}, "ax", "/w/ax", true},
  };
  for (const auto& c : cases) {
    // A fresh matcher is built per case, so no rule from an earlier case carries into the next.
    ExcludeMatcher m = exclude_matcher_new(c.rules);
    EXPECT_EQ(exclude_match(m, c.name, c.path), c.excluded) << c.what;
  }
}

TEST(ExcludeMatch, EmptyRulesCompileToEmptyMatcher) {
  // Rules that are blank after trimming compile to nothing, while a lone "*" glob is a real rule.
  EXPECT_TRUE(exclude_matcher_new({{" "}, {"\n"}, {""}}).empty());
  EXPECT_FALSE(exclude_matcher_new({{}, {}, {"*"}}).empty());
}

TEST(ExcludeMatch, NonUtf8NameIsComparedAsReplacementText) {
  ExcludeMatcher m = exclude_matcher_new({{}, {}, {"/w/caf?"}});
  // The invalid byte 0xFF becomes a single replacement character, which the one ? in the glob
  // consumes, so the path matches.
  EXPECT_TRUE(exclude_match(m, "caf\xff", "/w/caf\xff"));
}

TEST(Wildcard, AnchoredWithOneRememberedStar) {
  struct Case {
    std::u32string pat, text;
    bool match;
  } cases[] = {
      {U"*", U"", true},       {U"**", U"", true},        {U"?", U"", false},        {U"a*b", U"ab", true},
      {U"a*b", U"axxb", true}, {U"a*b", U"axxbc", false}, {U"*a*a", U"baaba", true}, {U"a?c", U"abc", true},
      {U"a?c", U"ac", false},  {U"*", U"x/y/z", true},    {U"x*", U"y", false},      {U"a*", U"*", false},
      {U"*", U"*", true},
  };
  // Matching is anchored at both ends: "a*b" fails on "axxbc" because the trailing c is left over.
  // A * in the text is only a literal, so "a*" does not match "*".
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pat, c.text), c.match);
}

TEST(ExcludeNorm, PathForms) {
  // Paths are trimmed and lowercased, and they lose repeated and trailing slashes; a path made
  // only of slashes keeps a single "/".
  EXPECT_EQ(exclude_norm_path("  /Data/Cache//  "), "/data/cache");
  EXPECT_EQ(exclude_norm_path("/"), "/");
  EXPECT_EQ(exclude_norm_path("///"), "/");
  EXPECT_EQ(exclude_norm_path("ΟΔΟΣ"), "οδος");  // final sigma
  // Name trimming also drops non-ASCII white space such as the ideographic space and the no-break
  // space.
  EXPECT_EQ(exclude_norm_name(" \u3000Tmp\u00a0"), "tmp");
}

TEST(ExcludeRemove, RemovesEveryRuleThatKeepsTheFolderOut) {
  ExcludeRules r{{"Tmp", "keep"}, {"/w/other"}, {"*/tmp", "/w/*/x"}};
  EXPECT_TRUE(exclude_remove_path(r, "tmp", "/w/a/tmp"));
  EXPECT_EQ(r, (ExcludeRules{{"keep"}, {"/w/other"}, {"/w/*/x"}}));

  ExcludeRules s{{"a"}, {"/w/a"}, {"*/b"}};
  ExcludeRules before = s;
  // When no rule excludes the folder, the call returns false and leaves the rules exactly as they
  // were.
  EXPECT_FALSE(exclude_remove_path(s, "c", "/w/c"));
  EXPECT_EQ(s, before);

  ExcludeRules blank{{" "}, {" "}, {" "}};
  // Blank rules match nothing, so they are not removed and stay in the list as written.
  EXPECT_FALSE(exclude_remove_path(blank, "x", "/x"));
  EXPECT_EQ(blank.names.size(), 1u);
}

TEST(ExcludeRemove, PathRuleInAnotherFormAndParentRuleKept) {
  ExcludeRules r{{}, {"/W/Data/", "/w"}, {}};
  // "/W/Data/" normalizes to "/w/data" and is removed. The parent rule "/w" does not match the
  // folder itself and is kept, since path rules are not prefix rules.
  EXPECT_TRUE(exclude_remove_path(r, "data", "/w/data"));
  EXPECT_EQ(r.paths, std::vector<std::string>{"/w"});
}

TEST(ExcludeFile, WrittenInTheFixedLayout) {
  ExcludeRules r{{"node_modules", "åäö"}, {}, {"*/x"}};
  // Expected layout: two-space indent, one item per line, an empty list as [], and non-ASCII names
  // written as UTF-8 rather than escaped.
  EXPECT_EQ(exclude_to_json(r),
            "{\n  \"names\": [\n    \"node_modules\",\n    \"åäö\"\n  ],\n  \"paths\": [],\n"
            "  \"globs\": [\n    \"*/x\"\n  ]\n}");
}

TEST(ExcludeFile, SaveAndLoadRoundTrip) {
  test::TempDir tmp;
  auto dir = tmp.path() / "a" / "b";  // missing parents are created
  // " Tmp " and "/w/x/" come back as written, because saving and loading do not normalize rules.
  ExcludeRules r{{" Tmp "}, {"/w/x/"}, {"*/cache"}};
  ASSERT_TRUE(exclude_save(dir, r));
  EXPECT_EQ(exclude_load(dir), r);
  EXPECT_EQ(test::read_text(dir / "exclude.json"), exclude_to_json(r));
  // Nothing but the rule file is left in the folder.
  size_t n = 0;
  // Counts every entry other than exclude.json, so any leftover temporary file fails the test.
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "exclude.json";
  EXPECT_EQ(n, 0u);
}

TEST(ExcludeFile, LenientReading) {
  // Unknown keys are ignored and missing keys give empty lists; a bare array of lists fills names,
  // then paths, in order.
  struct Case {
    const char* text;
    ExcludeRules want;
  } cases[] = {
      {R"({"names":["tmp"]})", {{"tmp"}, {}, {}}},
      {R"({"other":{"a":1},"globs":["*"]})", {{}, {}, {"*"}}},
      {R"([["a"],["/b"]])", {{"a"}, {"/b"}, {}}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto got = exclude_parse(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Refused inputs: a repeated key, a non-string item, a string where a list belongs, four lists,
  // text that is not JSON, a top-level string, and anything after the closing brace.
  for (const char* bad : {R"({"names":["a"],"names":["b"]})", R"({"globs":[1]})", R"({"paths":"x"})",
                          R"([[],[],[],[]])", "not json", R"("text")", R"({"names":["a"]} x)"})
    EXPECT_FALSE(exclude_parse(bad)) << bad;
}

TEST(ExcludeFile, DamagedFileIsLoggedAndLeftAlone) {
  test::TempDir tmp;
  const std::string damaged = R"({"names":["a"],"names":["b"]})";
  test::write_text(tmp.path() / "exclude.json", damaged);
  testing::internal::CaptureStderr();
  // A file that does not parse loads as empty rules, writes a line tagged [exclude] to stderr, and
  // stays on disk untouched.
  ExcludeRules r = exclude_load(tmp.path());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ExcludeRules{});
  EXPECT_NE(err.find("[exclude]"), std::string::npos) << err;
  EXPECT_EQ(test::read_text(tmp.path() / "exclude.json"), damaged);

  // A later save keeps the old content aside instead of destroying it.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(exclude_save(tmp.path(), {{"x"}, {}, {}}));
  testing::internal::GetCapturedStderr();
  // Saving over a damaged file first keeps its content as exclude.json.damaged, then writes the
  // new rules.
  EXPECT_EQ(test::read_text(tmp.path() / "exclude.json.damaged"), damaged);
  EXPECT_EQ(exclude_load(tmp.path()), (ExcludeRules{{"x"}, {}, {}}));
}

TEST(ExcludeFile, MissingFileIsSilentlyEmpty) {
  test::TempDir tmp;
  testing::internal::CaptureStderr();
  // A missing file yields empty rules with nothing written to stderr.
  EXPECT_EQ(exclude_load(tmp.path()), ExcludeRules{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ExcludeFile, SaveErrorIsReturned) {
  test::TempDir tmp;
  test::write_text(tmp.path() / "file", "x");
  // The target folder would lie below a regular file, so it cannot be created; the error text
  // carries the OS error number.
  auto res = exclude_save(tmp.path() / "file" / "data", {{"a"}, {}, {}});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("(os error "), std::string::npos) << res.error();
}

TEST(ExcludePresets, SixNamePairs) {
  const auto& p = exclude_presets();
  // Each preset pairs a display label with a folder name. The test pins the count and the first,
  // third and last entries.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"node_modules（JavaScript 套件）", "node_modules"}));
  EXPECT_EQ(p[2].second, "$recycle.bin");
  EXPECT_EQ(p[5].first, "System Volume Information（系統還原）");
}

}  // namespace
}  // namespace kv
