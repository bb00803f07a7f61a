/*
 * Checks the search view: prepare_query normalises a Query (trimmed lowercase text classed as
 * none, substring or wildcard, cleaned extensions, an age cutoff, a default limit), small matchers
 * test single names, search_hits and search_run filter a hand-built tree, and matched_bytes sums
 * hit sizes up through the ancestors. The trees mark nodes as reparse points, denied or removed to
 * check which nodes a search skips.
 */
#include "core/views/search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.h"
#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

// Sorted so comparisons ignore hit order; search_run's own order is checked separately.
std::vector<std::string> hit_names(const Tree& t, const Query& q) {
  std::vector<std::string> out;
  for (const SearchHit& h : search_hits(t, q)) out.push_back(node_name(t, h.id));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Search, PreparesTheQuery) {
  Query q;
  q.text = "  *.LOG ";
  // Text is trimmed and lowercased, and a '*' makes it a wildcard pattern.
  EXPECT_EQ(prepare_query(q).text, "*.log");
  EXPECT_EQ(prepare_query(q).text_kind, PreparedQuery::Text::Wildcard);
  // The ideographic space U+3000 counts as whitespace, so this text is empty.
  q.text = " \u3000 ";
  EXPECT_EQ(prepare_query(q).text_kind, PreparedQuery::Text::None);
  q.text = "Report";
  EXPECT_EQ(prepare_query(q).text_kind, PreparedQuery::Text::Substring);
  // Leading dots are stripped ("..mkv" becomes "mkv") and an empty entry is kept to mean a name
  // without extension; any extension list turns on files_only, while a category does not.
  q.exts = {".MP4", "..mkv", ""};
  EXPECT_EQ(prepare_query(q).exts, (std::vector<std::string>{"mp4", "mkv", ""}));
  EXPECT_TRUE(prepare_query(q).files_only);
  Query c;
  c.category = 4;
  EXPECT_FALSE(prepare_query(c).files_only);
  Query age;
  age.now = 1000;
  age.older_than_days = 1;
  // The cutoff is now minus one day in seconds; 1000 − 86400 is below zero and clamps to 0.
  EXPECT_EQ(prepare_query(age).cutoff, 0u);
  // A limit of 0 becomes 500.
  EXPECT_EQ(prepare_query(Query{}).limit, 500u);
}

TEST(Search, DebugText) {
  Query q;
  q.text = "abc";
  q.limit = 50;
  // Printed in a Rust-like debug form, with category written as None or Some(n).
  EXPECT_EQ(query_debug_text(q),
            "Query { text: \"abc\", category: None, cats: [], min_size: 0, max_size: 0, exts: [], "
            "files_only: false, "
            "older_than_days: 0, scope: 0, empty_dirs: false, installers: false, now: 0, limit: 50 }");
  q.text = "a\u3000b\"\\'\t\n";
  q.category = 4;
  q.cats = {1, 8};
  q.exts = {"e\u0301"};  // a combining acute accent
  EXPECT_EQ(query_debug_text(q).substr(0, 114),
            "Query { text: \"a\\u{3000}b\\\"\\\\'\\t\\n\", category: Some(4), cats: [1, 8], min_size: 0, "
            "max_size: 0, exts: "
            "[\"e\\u{301}\"]");
}

TEST(Search, WildcardsInstallersAndExtensions) {
  EXPECT_TRUE(wildcard_match("*.log", "app.log"));
  EXPECT_FALSE(wildcard_match("*.log", "app.log.1"));
  EXPECT_TRUE(wildcard_match("a?c", "abc"));
  // '?' stands for one whole character, so the three-byte UTF-8 '中' matches it.
  EXPECT_TRUE(wildcard_match("a?c", "a中c"));
  EXPECT_FALSE(wildcard_match("a?c", "ac"));
  EXPECT_FALSE(wildcard_match("a?c", "abbc"));
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_FALSE(wildcard_match("?", ""));
  for (const char* yes :
       {"setup.exe", "vs_installer.exe", "安裝程式.exe", "foo.msi", "app.msixbundle", "uninstall.exe"})
    EXPECT_TRUE(is_installer_name(yes)) << yes;
  // A .exe name alone is not enough, as game.exe shows, and "setup" without an installer extension
  // is refused.
  for (const char* no : {"setup.zip", "setup", "setup.", "game.exe"})
    EXPECT_FALSE(is_installer_name(no)) << no;
  EXPECT_TRUE(ext_in_list({"txt"}, "notes.txt"));
  EXPECT_FALSE(ext_in_list({"txt"}, "notes.txt.bak"));
  // An empty entry matches a name with no dot and one ending in a dot, but not "a.b".
  EXPECT_TRUE(ext_in_list({""}, "makefile"));
  EXPECT_TRUE(ext_in_list({""}, "name."));
  EXPECT_FALSE(ext_in_list({""}, "a.b"));
}

TEST(Search, EdgeCasesOverATree) {
  // The third argument gives the three app logs an mtime of 100; the age checks below rely on it.
  Tree t = test::build_tree(dir(
      "/r",
      {file("app.log", 10, 100), file("APP.LOG", 10, 100), file("app.log.1", 10, 100),
       file("Q3-Report.pdf", 50), dir("Reports", {file("x.txt", 5)}),
       dir("docs", {file("Setup.EXE", 7), file("setup.zip", 7), file("setup.", 7), file("uninstall.exe", 7)}),
       dir("empty", {dir("inner")}), dir("link"), dir("denied"), file("report-gone.txt", 3)}));
  t.nodes[id_named(t, "link")].flags |= FLAG_REPARSE;
  t.nodes[id_named(t, "denied")].flags |= FLAG_DENIED;
  test::mark_removed(t, id_named(t, "report-gone.txt"));

  const auto q = [](auto fill) {
    Query x;
    fill(x);
    return x;
  };
  // Matching ignores case, and the wildcard must cover the whole name, so app.log.1 is out.
  EXPECT_EQ(hit_names(t, q([](Query& x) { x.text = "*.log"; })),
            (std::vector<std::string>{"APP.LOG", "app.log"}));
  // Substring search also hits the Reports folder; files_only drops it.
  EXPECT_EQ(hit_names(t, q([](Query& x) { x.text = "report"; })),
            (std::vector<std::string>{"Q3-Report.pdf", "Reports"}));
  EXPECT_EQ(hit_names(t, q([](Query& x) {
                        x.text = "report";
                        x.files_only = true;
                      })),
            (std::vector<std::string>{"Q3-Report.pdf"}));
  // "setup." and setup.zip are left out.
  EXPECT_EQ(hit_names(t, q([](Query& x) { x.installers = true; })),
            (std::vector<std::string>{"Setup.EXE", "uninstall.exe"}));
  // Empty folders: the top of the branch only; not a link, not a folder never read.
  EXPECT_EQ(hit_names(t, q([](Query& x) { x.empty_dirs = true; })), (std::vector<std::string>{"empty"}));
  // An extension list forces files_only, so no folder can be an empty-folder hit.
  EXPECT_TRUE(hit_names(t, q([](Query& x) {
                          x.empty_dirs = true;
                          x.exts = {"txt"};
                        }))
                  .empty());
  // Scope: strictly below.
  const uint32_t docs = id_named(t, "docs");
  // Scope excludes the docs folder itself: only its four files.
  EXPECT_EQ(hit_names(t, q([&](Query& x) { x.scope = docs; })).size(), 4u);
  // An id past the last node acts as no scope: every node but the root and the removed file.
  EXPECT_EQ(hit_names(t, q([&](Query& x) { x.scope = t.size(); })).size(), t.size() - 2);
  // Age: the cutoff itself passes, a second later does not; mtime 0 always passes.
  const auto aged = hit_names(t, q([](Query& x) {
                                x.now = 100 + 30 * 86400;
                                x.older_than_days = 30;
                                x.text = "app";
                              }));
  EXPECT_EQ(aged.size(), 3u);
  EXPECT_TRUE(hit_names(t, q([](Query& x) {
                          // The cutoff 99 is below mtime 100, and "app.log" matches only those
                          // three logs, so nothing is left.
                          x.now = 99 + 30 * 86400;
                          x.older_than_days = 30;
                          x.text = "app.log";
                        }))
                  .empty());
  // Sizes inclusive, max 0 unbounded.
  EXPECT_EQ(hit_names(t, q([](Query& x) {
                        x.min_size = 7;
                        x.max_size = 7;
                      }))
                .size(),
            4u);

  // All-default: every node but the root and the removed one; ties higher id first.
  SearchResult all = search_run(t, Query{});
  EXPECT_EQ(all.total, t.size() - 2);
  for (size_t i = 1; i < all.ids.size(); ++i) {
    const uint64_t a = t.nodes[all.ids[i - 1]].size, b = t.nodes[all.ids[i]].size;
    EXPECT_TRUE(a > b || (a == b && all.ids[i - 1] > all.ids[i]));
  }
  Query one;
  one.limit = 1;
  // limit caps the ids returned.
  EXPECT_EQ(search_run(t, one).ids.size(), 1u);
}

TEST(Search, CategoriesAndCats) {
  Tree t = test::build_tree(dir("/r", {dir("cache", {file("a.bin", 1)}), file("b.bin", 1)}));
  // Category sits in the kind bits from 12 up; all three nodes get category 8.
  for (const char* n : {"cache", "a.bin", "b.bin"}) t.nodes[id_named(t, n)].kind = 8 << 12;
  Query c;
  c.category = 8;
  // category matches the folder as well as both files, while cats matches only the files.
  EXPECT_EQ(hit_names(t, c).size(), 3u);
  Query cats;
  cats.cats = {8};
  EXPECT_EQ(hit_names(t, cats), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST(Search, MatchedBytesAndHighlight) {
  Tree t =
      test::build_tree(dir("/r", {dir("big", {file("tiny", 1), file("rest", 999'999)}), file("zero", 0)}));
  // Each hit adds its size to itself and every ancestor, a zero-byte hit counting as 1, so the
  // root gets 1 + 1 = 2.
  const auto m = matched_bytes(t, {id_named(t, "tiny"), id_named(t, "zero")});
  EXPECT_EQ(m[id_named(t, "big")], 1u);
  EXPECT_EQ(m[0], 2u);
  EXPECT_EQ(m[id_named(t, "zero")], 1u);
  // Nested hits both count.
  const auto nested = matched_bytes(t, {id_named(t, "big"), id_named(t, "tiny")});
  // 1,000,000 from big itself plus 1 from tiny inside it.
  EXPECT_EQ(nested[id_named(t, "big")], 1'000'001u);
}

}  // namespace
}  // namespace kv
