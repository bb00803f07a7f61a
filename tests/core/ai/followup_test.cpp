#include "core/ai/followup.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

const FolderSummary kItem{"/home/me/.cache/app", 10, 1, 0, {}, {}};

const std::string kHead =
    "你是 Linux 磁碟清理助手，正在回答一般使用者對某個項目的追問。\n"
    "回答規則：\n"
    "- 把給使用者的回答放在 answer 欄位：繁體中文、白話，150 字以內的純文字，不要程式碼區塊。\n"
    "- 你只看得到名稱、路徑和統計數字，看不到檔案內容；不要假裝看過內容。\n"
    "- 絕對不要說「可以直接刪」或保證刪了一定沒事。\n"
    "- "
    "「目前的判斷」若來自本機規則，它是權威答案，不要推翻；本機判斷為「不要刪」或刪除會被擋下時，絕對不要建議"
    "刪除。";
const std::string kRules2 =
    "\n- "
    "不確定時，告訴使用者怎麼自己確認，例如：打開資料夾看看內容、用系統的套件管理工具查是哪個套件、或查是哪個"
    "程式在寫入這裡。\n"
    "\n"
    "項目資訊（只有名稱與統計）：\n"
    "{\n"
    "  \"path\": \"/home/me/.cache/app\",\n"
    "  \"sizeBytes\": 10,\n"
    "  \"files\": 1,\n"
    "  \"folders\": 0,\n"
    "  \"types\": [],\n"
    "  \"subfolders\": []\n"
    "}\n"
    "\n"
    "目前的判斷：\n";

TEST(AiFollowupPrompt, Golden) {
  Explanation rule{"rule", "快取",    "放暫存", "可以", "會重建", Level::Safe, "/home/me/.cache",
                   true,   "名稱符合"};
  auto p = ai_followup_prompt(kItem, rule, std::string("系統資料夾"), {}, "  真的嗎？ ");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*p, kHead + "這個項目屬於這種情況。" + kRules2 +
                    "來源：本機規則（權威答案，不要推翻）\n名稱：快取\n用途：放暫存\n能不能刪：可以\n刪了會怎"
                    "樣：會重建\n"
                    "等級：可以刪\n怎麼判斷的：名稱符合\n刪除檢查：這個項目在刪除時會被擋下（系統資料夾）\n"
                    "\n之前的對話：\n（沒有）\n\n使用者的新問題：真的嗎？\n");

  Explanation ai{"gemini", "T", "P", "D", "A", Level::Review, "/x", false, ""};
  auto q = ai_followup_prompt(kItem, ai, std::nullopt, {{" q1 ", " a1 "}, {"q2", "a2"}}, "q3");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q,
            kHead + kRules2 +
                "來源：AI "
                "先前的說明（僅供參考）\n名稱：T\n用途：P\n能不能刪：D\n刪了會怎樣：A\n等級：建議先看一下\n"
                "\n之前的對話：\n使用者：q1\n助手：a1\n使用者：q2\n助手：a2\n\n使用者的新問題：q3\n");

  ai.risk = Level::Keep;
  auto keep = ai_followup_prompt(kItem, ai, std::nullopt, {}, "q");
  ASSERT_TRUE(keep.has_value());
  EXPECT_NE(keep->find("絕對不要建議刪除。這個項目屬於這種情況。\n"), std::string::npos);
  EXPECT_NE(keep->find("等級：不要刪\n"), std::string::npos);
}

TEST(AiFollowupPrompt, Limits) {
  Explanation e{"codex", "t", "p", "d", "a", Level::Review, "/x", false, ""};
  std::string cjk500;
  for (int i = 0; i < 500; ++i) cjk500 += "字";
  std::vector<Turn> nine(9, Turn{"q", "a"}), ten(10, Turn{"q", "a"});
  EXPECT_TRUE(ai_followup_prompt(kItem, e, std::nullopt, {}, "  " + cjk500 + "\n"));
  EXPECT_EQ(ai_followup_prompt(kItem, e, std::nullopt, {}, cjk500 + "字").error(),
            "問題太長了（最多 500 字）");
  EXPECT_EQ(ai_followup_prompt(kItem, e, std::nullopt, {}, " \n\t ").error(), "請先輸入問題");
  EXPECT_TRUE(ai_followup_prompt(kItem, e, std::nullopt, nine, "q"));
  EXPECT_EQ(ai_followup_prompt(kItem, e, std::nullopt, ten, "q").error(),
            "這個項目已經追問 10 次；要再問請先清除對話");
  EXPECT_EQ(ai_followup_prompt(kItem, e, std::nullopt, ten, "").error(), "請先輸入問題");
}

TEST(AiParseFollowup, FencesAndLength) {
  auto reply = [](const std::string& answer) { return json_dump(Json{{"answer", answer}}); };
  EXPECT_EQ(ai_parse_followup(reply("```markdown\n  內容 \n```  ")).value(), "內容");
  EXPECT_EQ(ai_parse_followup(reply(" plain ```")).value(), "plain");
  EXPECT_EQ(ai_parse_followup(reply("```json")).error(), "AI 沒有回答，請再試一次");
  EXPECT_EQ(ai_parse_followup(reply("   ")).error(), "AI 沒有回答，請再試一次");
  EXPECT_EQ(ai_parse_followup(R"({"answer":5})").error(), "AI 沒有回答，請再試一次");
  EXPECT_EQ(ai_parse_followup("[]").error(), "AI 沒有回答，請再試一次");
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += "é";
  EXPECT_EQ(ai_parse_followup(reply(two_thousand)).value(), two_thousand);
  EXPECT_EQ(ai_parse_followup(reply(two_thousand + "x")).value(), two_thousand + "…");
}

TEST(AiFollowup, TurnsAndLine) {
  auto ok = parse_turns(Json::parse(R"([{"question":"q","answer":"a","x":1},["q2","a2"]])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].answer, "a2");
  for (const char* bad :
       {R"([{"question":"q"}])", R"([["a"]])", R"([["a",1]])", R"({"question":"q"})", R"([5])"})
    EXPECT_FALSE(parse_turns(Json::parse(bad)).has_value()) << bad;
  EXPECT_EQ(ai_followup_line(Provider::Codex, 4, 1.26, std::string("答案")),
            "Codex follow-up 4 in 1.3 s: 2 chars");
  EXPECT_EQ(ai_followup_line(Provider::Gemini, 1, 0.04, std::unexpected(std::string("x"))),
            "Gemini follow-up 1 in 0.0 s: x");
}

}  // namespace
}  // namespace kv
