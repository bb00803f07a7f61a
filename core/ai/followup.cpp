/*
 * Runs follow-up questions about one item. parse_turns reads the earlier conversation, and
 * ai_followup_prompt checks the question and builds the prompt. ai_followup_with_retry sends it
 * through ai_with_retry with ai_parse_followup as the reader, and ai_followup_line formats the log
 * text. Every character limit counts code points with count_chars, not bytes.
 */
#include "core/ai/followup.h"

#include <fmt/format.h>

#include "core/ai/cli.h"
#include "core/ai/explain.h"
#include "core/base/text.h"

namespace kv {

namespace {

std::string_view level_label(Level l) {
  switch (l) {
    case Level::Safe:
      return "可以刪";
    case Level::Review:
      return "建議先看一下";
    case Level::Keep:
      return "不要刪";
  }
  // Reached only for a value outside the three listed levels.
  return "";
}

// The byte length of the first `chars` code points.
size_t prefix_bytes(std::string_view s, size_t chars) {
  // Steps over each lead byte and then its continuation bytes, e.g. "aé" with chars 2: 'a' gives i
  // = 1, then 0xC3 and 0xA9 give i = 3, so it returns 3.
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

size_t count_chars(std::string_view utf8) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), e.g. "é" (C3 A9) counts one.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::expected<std::vector<Turn>, std::string> parse_turns(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected a sequence of turns");
  std::vector<Turn> turns;
  // One bad element rejects the whole list. An empty array gives no turns.
  for (const Json& t : value) {
    if (t.is_object()) {
      auto q = t.find("question"), a = t.find("answer");
      if (q == t.end()) return std::unexpected("missing field `question`");
      if (a == t.end()) return std::unexpected("missing field `answer`");
      if (!q->is_string() || !a->is_string()) return std::unexpected("invalid type: expected a string");
      turns.push_back({q->get<std::string>(), a->get<std::string>()});
    } else if (t.is_array() && t.size() == 2 && t[0].is_string() && t[1].is_string()) {
      turns.push_back({t[0].get<std::string>(), t[1].get<std::string>()});
    } else {
      return std::unexpected("invalid type: expected a turn (question and answer)");
    }
  }
  return turns;
}

std::expected<std::string, std::string> ai_followup_prompt(const FolderSummary& item,
                                                           const Explanation& judgement,
                                                           const std::optional<std::string>& protection,
                                                           const std::vector<Turn>& turns,
                                                           std::string_view question) {
  // The question is trimmed before its length is checked against 500 code points. Nine earlier
  // turns are still allowed, which makes the new question the tenth.
  std::string_view q = trim_white_space(question);
  if (q.empty()) return std::unexpected("請先輸入問題");
  if (count_chars(q) > kMaxQuestionChars)
    return std::unexpected(fmt::format("問題太長了（最多 {} 字）", kMaxQuestionChars));
  if (turns.size() > kMaxEarlierTurns) return std::unexpected("這個項目已經追問 10 次；要再問請先清除對話");

  std::string judged;
  // An answer whose source is "rule" is marked authoritative; any other source is marked as
  // reference only.
  judged += fmt::format("來源：{}\n", judgement.source == "rule" ? "本機規則（權威答案，不要推翻）"
                                                                 : "AI 先前的說明（僅供參考）");
  judged += fmt::format("名稱：{}\n用途：{}\n能不能刪：{}\n刪了會怎樣：{}\n", judgement.title,
                        judgement.purpose, judgement.delete_, judgement.after);
  judged += fmt::format("等級：{}\n", level_label(judgement.risk));
  if (!judgement.evidence.empty()) judged += fmt::format("怎麼判斷的：{}\n", judgement.evidence);
  if (protection) judged += fmt::format("刪除檢查：這個項目在刪除時會被擋下（{}）\n", *protection);

  std::string talk;
  for (const Turn& t : turns)
    talk += fmt::format("使用者：{}\n助手：{}\n", trim_white_space(t.question), trim_white_space(t.answer));
  // With no earlier turns the conversation section gets a placeholder.
  if (turns.empty()) talk = "（沒有）\n";
  // The extra sentence is added to the no-delete rule when the item is protected or judged Keep.
  const char* extra = protection || judgement.risk == Level::Keep ? "這個項目屬於這種情況。" : "";

  std::string p;
  p += "你是 Linux 磁碟清理助手，正在回答一般使用者對某個項目的追問。\n";
  p += "回答規則：\n";
  p += "- 把給使用者的回答放在 answer 欄位：繁體中文、白話，150 字以內的純文字，不要程式碼區塊。\n";
  p += "- 你只看得到名稱、路徑和統計數字，看不到檔案內容；不要假裝看過內容。\n";
  p += "- 絕對不要說「可以直接刪」或保證刪了一定沒事。\n";
  p += "- "
       "「目前的判斷」若來自本機規則，它是權威答案，不要推翻；本機判斷為「不要刪」或刪除會被擋下時，絕對不要"
       "建議刪除。";
  p += extra;
  p += "\n";
  p += "- "
       "不確定時，告訴使用者怎麼自己確認，例如：打開資料夾看看內容、用系統的套件管理工具查是哪個套件、或查是"
       "哪個程式在寫入這裡。\n";
  p += "\n項目資訊（只有名稱與統計）：\n";
  p += json_dump_pretty(ai_summary_value(item));
  p += "\n\n目前的判斷：\n";
  p += judged;
  p += "\n之前的對話：\n";
  p += talk;
  p += "\n使用者的新問題：";
  p += q;
  p += "\n";
  return p;
}

std::expected<std::string, std::string> ai_parse_followup(std::string_view reply) {
  const std::string none(kAiNoAnswerText);
  // Anything other than an object with a string "answer" gives the generic no-answer text, which
  // ai_with_retry retries.
  Json v = Json::parse(trim_white_space(reply), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object() || !v.contains("answer") || !v["answer"].is_string())
    return std::unexpected(none);
  const std::string& whole = v["answer"].get_ref<const std::string&>();
  std::string_view a = trim_white_space(whole);
  // Drops the opening fence line, e.g. "```text\nhello\n```" becomes "hello\n```", and the next
  // step cuts the closing fence, leaving "hello".
  if (a.starts_with("```")) {
    size_t lf = a.find('\n');
    a = lf == std::string_view::npos ? std::string_view() : a.substr(lf + 1);
  }
  std::string_view tail = trim_white_space(a);
  if (tail.ends_with("```")) {
    // Cut the closing fence and the white space before the end of the text.
    a = a.substr(0, static_cast<size_t>(tail.data() - a.data()) + tail.size() - 3);
  }
  a = trim_white_space(a);
  if (a.empty()) return std::unexpected(none);
  // Longer answers are cut to 2000 code points plus "…". prefix_bytes keeps multi-byte characters
  // whole.
  if (count_chars(a) <= kMaxAnswerChars) return std::string(a);
  return std::string(a.substr(0, prefix_bytes(a, kMaxAnswerChars))) + "…";
}

std::expected<std::string, std::string> ai_followup_with_retry(Provider provider, std::string_view prompt,
                                                               const std::string& data_dir) {
  // `true` selects the follow-up reply schema.
  return ai_with_retry<std::string>(provider, prompt, true, data_dir, "follow-up", ai_parse_followup);
}

std::string ai_followup_line(Provider provider, size_t question_number, double seconds,
                             const std::expected<std::string, std::string>& result) {
  // A success is logged as its length in code points, not as its text.
  return fmt::format("{} follow-up {} in {:.1f} s: {}", provider_display_name(provider), question_number,
                     seconds, result ? fmt::format("{} chars", count_chars(*result)) : result.error());
}

}  // namespace kv
