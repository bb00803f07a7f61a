#include "core/ai/explain.h"

#include <set>

#include <gtest/gtest.h>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;

TEST(AiBatch, SiblingSelection) {
  // Folders p0..p29 with sizes 30..1 beside the clicked one; plus a file and a removed folder.
  std::vector<test::Spec> kids{dir("clicked", {file("c", 5)})};
  for (int i = 0; i < 30; ++i) kids.push_back(dir("p" + std::to_string(i), {file("x", 30 - i)}));
  kids.push_back(dir("p-tie", {file("x", 18)}));  // same size as p12, a higher id
  kids.push_back(file("big-file", 1000));
  kids.push_back(dir("gone", {file("x", 999)}));
  Tree t = test::build_tree(dir("/r", {dir("parent", kids)}));
  test::mark_removed(t, test::id_named(t, "gone"));

  uint32_t clicked = test::id_named(t, "clicked");
  AiCache cache;
  for (const char* cached : {"p1", "p4", "p6"}) {
    Explanation e;
    e.matched = "/r/parent/" + std::string(cached);
    e.matched[3] = 'P';  // the cache compares lower-cased paths
    ai_cache_put(cache, e);
  }
  std::set<std::string> by_rule = {"p0", "p2", "p3", "p5", "p7"};
  auto rule = [&](uint32_t id) { return by_rule.count(node_name(t, id)) > 0; };
  std::vector<uint32_t> batch = ai_explain_batch_ids(t, clicked, cache, rule);
  std::vector<std::string> names;
  for (uint32_t id : batch) names.push_back(node_name(t, id));
  EXPECT_EQ(names, (std::vector<std::string>{"clicked", "p8", "p9", "p10", "p11", "p12", "p-tie", "p13",
                                             "p14", "p15"}));

  EXPECT_EQ(ai_explain_batch_ids(t, 0, cache, rule), std::vector<uint32_t>{0});
}

TEST(AiParseAnswers, ReadingRules) {
  const std::vector<std::string> asked = {"/home/Me/Proj", "/home/Me/Straße"};
  auto answer = [](std::string path, std::string title, std::string risk = "review") {
    return Json{{"path", path},  {"title", title}, {"purpose", "p"},
                {"delete", "d"}, {"after", "a"},   {"risk", risk}};
  };
  Json reply = {{"answers", Json::array({answer("  /HOME/me/proj ", " Title ", "KEEP"),
                                         answer("/home/Me/STRASSE", "x"),  // not the same length
                                         answer("/home/me/strasse", "x"),  // non-ASCII case is not folded
                                         answer("/home/Me/Straße", std::string(601, 't')),
                                         answer("/home/Me/Straße", "   "), answer("/elsewhere", "x"),
                                         Json{{"path", "/home/Me/Proj"}, {"title", 5}},
                                         Json::array({"/home/Me/Straße", "T2", "p", "d", "a", "safe"}),
                                         answer("/home/Me/Straße", std::string(600, 'u'))})}};
  auto r = ai_parse_answers(json_dump(reply), asked, Provider::Gemini);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0],
            (Explanation{"gemini", "Title", "p", "d", "a", Level::Keep, "/home/Me/Proj", false, ""}));
  EXPECT_EQ((*r)[1].title, "T2");
  EXPECT_EQ((*r)[1].risk, Level::Review);  // "safe" is never taken from a provider
  EXPECT_EQ((*r)[2].title.size(), 600u);
  EXPECT_EQ(explanation_json((*r)[0]),
            R"({"source":"gemini","title":"Title","purpose":"p","delete":"d","after":"a","risk":"keep",)"
            R"("matched":"/home/Me/Proj","inside":false,"evidence":""})");

  struct Bad {
    const char* reply;
    const char* want;
  };
  for (const Bad& b : std::vector<Bad>{
           {"{}", "AI 的回答不是預期的格式（沒有 answers）"},
           {R"({"answers":{}})", "AI 的回答不是預期的格式（沒有 answers）"},
           {"[]", "AI 的回答不是預期的格式（沒有 answers）"},
           {R"({"answers":[{"path":"/x","title":"t","purpose":"p","delete":"d","after":"a","risk":"keep"}]})",
            "AI 沒有回答任何一個資料夾"},
       }) {
    auto bad = ai_parse_answers(b.reply, asked, Provider::Claude);
    ASSERT_FALSE(bad.has_value()) << b.reply;
    EXPECT_EQ(bad.error(), b.want);
  }
  auto not_json = ai_parse_answers("not json", asked, Provider::Claude);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().rfind("AI 的回答不是有效的 JSON：", 0), 0u);
}

}  // namespace
}  // namespace kv
