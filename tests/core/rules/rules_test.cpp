/*
 * Tests the decoding of the rule tables. rules_parse and explain_parse turn TOML text into Rule
 * and ExplainEntry vectors. cleanup_rules and explain_entries return shared lists that are loaded
 * once. linux_merge adds Linux places to existing rules by id. Several checks index the built-in
 * tables by position, so reordering cleanup.toml or explain.toml means updating those indexes. A
 * rule can be written as a table or as a positional array, and errors come back as strings that
 * name the field, value or type at fault.
 */
#include "core/rules/rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rules/builtin.h"

namespace kv {
namespace {

// Keeps table order, so the comparisons below also pin the order within each kind.
std::vector<std::string> ids_of(const std::vector<Rule>& rules, Kind kind) {
  std::vector<std::string> out;
  for (const Rule& r : rules)
    if (r.kind == kind) out.push_back(r.id);
  return out;
}

TEST(RuleTables, BuiltInTablesDecodeInOrder) {
  auto rules = rules_parse(builtin_text("cleanup.toml"));
  ASSERT_TRUE(rules) << rules.error();
  // The 13 dir rules and the 7 file rules checked below add up to 20.
  ASSERT_EQ(rules->size(), 20u);
  EXPECT_EQ(ids_of(*rules, Kind::Dir),
            (std::vector<std::string>{"unity", "node-modules", "rust-target", "dev-caches", "pycache",
                                      "python-venv", "git-history", "browser-cache", "windows-temp",
                                      "crash-dumps", "dev-global-caches", "unity-global", "huggingface"}));
  EXPECT_EQ(ids_of(*rules, Kind::File),
            (std::vector<std::string>{"dumps", "temp-files", "old-installers", "logs", "thumbnail-cache",
                                      "model-files", "virtual-disks"}));
  // Indexes count all rules in file order, with the two kinds interleaved.
  const Rule& temp = (*rules)[12];
  EXPECT_EQ(temp.id, "windows-temp");
  EXPECT_EQ(temp.paths, (std::vector<std::string>{"%temp%", "appdata\\local\\temp", "windows\\temp"}));
  EXPECT_EQ(temp.min_age_days, 7u);
  EXPECT_TRUE(temp.contents);
  // Paths are stored with backslash separators only.
  for (const std::string& p : (*rules)[11].paths) EXPECT_EQ(p.find('/'), std::string::npos) << p;
  EXPECT_EQ((*rules)[8].under, (std::vector<std::string>{"downloads", "下載"}));
  // 104857600 is 100 × 1024 × 1024 bytes, which is 100 MiB.
  EXPECT_EQ((*rules)[18].min_size, 104857600u);
  EXPECT_EQ((*rules)[18].link, "dupes-models");
  EXPECT_TRUE((*rules)[19].no_delete);
  EXPECT_EQ((*rules)[10].risk, Risk::Risky);
  EXPECT_EQ((*rules)[0].title, "Unity 專案的快取");

  auto entries = explain_parse(builtin_text("explain.toml"));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 33u);
  EXPECT_EQ(entries->front().id, "winsxs");
  EXPECT_EQ(entries->front().title, "Windows 元件存放區（WinSxS）");
  EXPECT_EQ(entries->front().paths, (std::vector<std::string>{"windows\\winsxs"}));
  EXPECT_EQ(entries->back().id, "user-documents");
  EXPECT_EQ((*entries)[30].paths, (std::vector<std::string>{"c:\\amd"}));
  EXPECT_EQ((*entries)[30].purpose, "安裝 AMD 驅動程式時解壓縮到 C:\\AMD 的檔案。");
}

TEST(RuleTables, SharedListsCarryTheLinuxPlacesAndLoadOnce) {
  std::vector<const std::vector<Rule>*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads request the list at the same time. Getting the same address in every thread
  // shows it was built once and is shared.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &cleanup_rules(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const auto& rules = cleanup_rules();
  ASSERT_EQ(rules.size(), 20u);
  // The ~ paths here are what make the home-folder caches in the match tests claimable.
  const Rule& caches = rules[15];
  EXPECT_EQ(caches.id, "dev-global-caches");
  for (const char* p : {"~\\.npm\\_cacache", "~\\.cache\\pip", "~\\.cache\\yarn", "~\\.cache\\go-build"})
    EXPECT_NE(std::find(caches.paths.begin(), caches.paths.end(), p), caches.paths.end()) << p;
  EXPECT_EQ(rules[12].title, "暫存資料夾（7 天以上沒動的）");
  EXPECT_EQ(rules[14].title, "檔案管理員的縮圖快取");
  // The shared explanation list has the same 33 entries as the parsed file.
  EXPECT_EQ(explain_entries().size(), 33u);
  EXPECT_EQ(explain_entries()[11].title, "垃圾桶");
}

// Holds id, title, kind, risk and explain. The tests below add one field at a time to it.
constexpr const char* kMinimal = R"(id = "x"
title = "t"
kind = "dir"
risk = "safe"
explain = "e"
)";

std::string one_rule(const std::string& body) {
  return "[[rule]]\n" + body;
}

TEST(RuleTables, DecodingFormsDefaultsAndRefusals) {
  // The unknown key "sibling" is accepted and ignored, and every optional field gets its default
  // value.
  auto minimal = rules_parse(one_rule(std::string(kMinimal) + "sibling = [\"x\"]\n"));
  ASSERT_TRUE(minimal) << minimal.error();
  const Rule& r = minimal->at(0);
  EXPECT_TRUE(r.names.empty() && r.paths.empty() && r.under.empty());
  EXPECT_EQ(r.min_age_days, 0u);
  EXPECT_EQ(r.min_size, 0u);
  EXPECT_FALSE(r.contents || r.no_delete || r.not_nested || r.allow_site_packages);
  EXPECT_TRUE(r.link.empty() && r.evidence.empty());

  // Names are lower-cased and their forward slashes become backslashes. Characters with no case
  // pass through unchanged.
  auto lowered =
      rules_parse(one_rule(std::string(kMinimal) + "names = [\"AppData/Local/TEMP\", \"下載\"]\n"));
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->at(0).names, (std::vector<std::string>{"appdata\\local\\temp", "下載"}));

  // The positional form lists all 21 fields in declaration order, ending with risk and explain.
  const std::string array21 =
      R"(rule = [["x", "t", "dir", [], [], [], [], [], [], [], [], 0, 0, false, false, false, false, "", "", "safe", "e"]])";
  auto positional = rules_parse(array21);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->at(0).explain, "e");
  // Elements beyond the 21st are accepted, and an empty rule array gives an empty list.
  auto longer = rules_parse(
      R"(rule = [["x", "t", "dir", [], [], [], [], [], [], [], [], 0, 0, false, false, false, false, "", "", "safe", "e", 1, 2]])");
  EXPECT_TRUE(longer) << longer.error();
  EXPECT_TRUE(rules_parse("rule = []").value().empty());

  // Each case must fail, and its message must contain the text in want. kind and risk values are
  // case-sensitive. min_age_days must fit in 32 bits, so 4294967296 (2^32) is refused.
  struct Case {
    std::string text;
    std::string want;  // a piece of the message
  } cases[] = {
      {one_rule("id = \"x\"\ntitle = \"t\"\nkind = \"dir\"\nexplain = \"e\"\n"), "missing field `risk`"},
      {one_rule("title = \"t\"\nkind = \"dir\"\nexplain = \"e\"\n"), "missing field `id`"},
      {one_rule("id = \"x\"\ntitle = \"t\"\nkind = \"Dir\"\nrisk = \"safe\"\nexplain = \"e\"\n"),
       "unknown variant `Dir`, expected `dir` or `file`"},
      {one_rule("id = \"x\"\ntitle = \"t\"\nkind = \"dir\"\nrisk = \"Safe\"\nexplain = \"e\"\n"),
       "expected one of `safe`, `review`, `risky`"},
      {R"(rule = [["x", "t", "dir", [], []]])", "invalid length 19, expected struct Rule with 21 elements"},
      {R"(rule = [["x", "t", "dir", [], [], [], [], [], [], [], [], 0, 0, false, false, false, false, "", ""]])",
       "invalid length 19, expected struct Rule with 21 elements"},
      {one_rule(std::string(kMinimal) + "min_age_days = -1\n"), "invalid value: integer `-1`, expected u32"},
      {one_rule(std::string(kMinimal) + "min_age_days = 4294967296\n"), "expected u32"},
      {one_rule(std::string(kMinimal) + "min_size = 1.5\n"), "invalid type: floating point"},
      {one_rule(std::string(kMinimal) + "min_size = -3\n"), "expected u64"},
      {one_rule(std::string(kMinimal) + "contents = \"yes\"\n"), "expected a boolean"},
      {"rule = [1979-05-27T07:32:00Z]", "missing field `id`"},
      {"rule = [\"x\"]", "expected struct Rule"},
      {"other = 1", "missing field `rule`"},
      {"rule = [", "TOML parse error at line"},
  };
  // ASSERT stops at the first case that wrongly parses, so error() is never read from a successful
  // result.
  for (const Case& c : cases) {
    auto got = rules_parse(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.want), std::string::npos) << c.text << "\n -> " << got.error();
  }
}

// Entries keep names exactly as written, with no lower-casing. The error names the first entry
// that has neither names nor paths: "x" with empty names is reported before "y".
TEST(RuleTables, ExplanationEntriesNeedNamesOrPaths) {
  const std::string base = "title = \"t\"\npurpose = \"p\"\ndelete = \"d\"\nafter = \"a\"\nrisk = \"keep\"\n";
  auto only_paths = explain_parse("[[entry]]\nid = \"a\"\npaths = [\"x\\\\y\"]\nnote = \"n\"\n" + base);
  ASSERT_TRUE(only_paths) << only_paths.error();
  EXPECT_EQ(only_paths->at(0).paths, (std::vector<std::string>{"x\\y"}));
  EXPECT_EQ(only_paths->at(0).risk, Level::Keep);
  EXPECT_TRUE(explain_parse("[[entry]]\nid = \"a\"\nnames = [\"N\"]\n" + base).value().at(0).names ==
              std::vector<std::string>{"N"});  // entries stay as written
  auto none = explain_parse("[[entry]]\nid = \"ok\"\nnames = [\"n\"]\n" + base +
                            "[[entry]]\nid = \"x\"\nnames = []\n" + base + "[[entry]]\nid = \"y\"\n" + base);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "x: needs names or paths");
  auto risky = explain_parse(
      "[[entry]]\nid = \"a\"\nnames = [\"n\"]\ntitle = \"t\"\npurpose = \"p\"\ndelete = "
      "\"d\"\nafter = \"a\"\nrisk = \"risky\"\n");
  ASSERT_FALSE(risky);
  EXPECT_NE(risky.error().find("unknown variant `risky`"), std::string::npos) << risky.error();
  auto no_purpose = explain_parse(
      "[[entry]]\nid = \"a\"\nnames = [\"n\"]\ntitle = \"t\"\ndelete = \"d\"\nafter = "
      "\"a\"\nrisk = \"safe\"\n");
  ASSERT_FALSE(no_purpose);
  EXPECT_NE(no_purpose.error().find("missing field `purpose`"), std::string::npos);
  // A positional entry has 8 elements: id, title, names, paths, purpose, delete, after and risk,
  // as the full array below shows.
  auto short_array = explain_parse(R"(entry = [["a", "t", ["n"]]])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("invalid length 4, expected struct Entry with 8 elements"),
            std::string::npos)
      << short_array.error();
  auto full_array = explain_parse(R"(entry = [["a", "t", ["n"], [], "p", "d", "a", "review"]])");
  ASSERT_TRUE(full_array) << full_array.error();
  EXPECT_EQ(full_array->at(0).delete_text, "d");
  EXPECT_NE(explain_parse("entry = 5").error().find("expected a sequence"), std::string::npos);
}

// Merging the built-in Linux file must succeed. An id that is not already in the rules is refused
// with "<id>: no such rule".
TEST(RuleTables, LinuxCounterpartsNameKnownIds) {
  std::vector<Rule> rules = rules_parse(builtin_text("cleanup.toml")).value();
  std::vector<ExplainEntry> entries = explain_parse(builtin_text("explain.toml")).value();
  EXPECT_TRUE(linux_merge(builtin_text("linux.toml"), rules, entries));
  auto unknown = linux_merge("[[rule]]\nid = \"nope\"\npaths = [\"~/x\"]\n", rules, entries);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "nope: no such rule");
}

}  // namespace
}  // namespace kv
