// Follow-up questions about one item: the page sends the whole conversation with every question; the
// prompt carries the item's facts, the current judgement, its delete protection and the earlier turns.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/prefs.h"
#include "core/ai/summary.h"
#include "core/base/json.h"
#include "core/rules/explanation.h"

namespace kv {

struct Turn {
  std::string question;
  std::string answer;
};

inline constexpr size_t kMaxQuestionChars = 500;
inline constexpr size_t kMaxEarlierTurns = 9;
inline constexpr size_t kMaxAnswerChars = 2000;

// An object with string "question" and "answer", or an array of exactly two strings; else the reason.
std::expected<std::vector<Turn>, std::string> parse_turns(const Json& value);

// The prompt, or the refusal of the question ("請先輸入問題", too long, too many turns).
std::expected<std::string, std::string> ai_followup_prompt(const FolderSummary& item,
                                                           const Explanation& judgement,
                                                           const std::optional<std::string>& protection,
                                                           const std::vector<Turn>& turns,
                                                           std::string_view question);
// The reply's "answer" without code fences, at most 2000 characters (then "…"), or the generic failure.
std::expected<std::string, std::string> ai_parse_followup(std::string_view reply);
std::expected<std::string, std::string> ai_followup_with_retry(Provider provider, std::string_view prompt,
                                                               const std::string& data_dir);
// The "[ai] {} follow-up {} in {:.1} s: {}" text.
std::string ai_followup_line(Provider provider, size_t question_number, double seconds,
                             const std::expected<std::string, std::string>& result);

// Unicode code points of valid UTF-8 (each invalid byte counts one).
size_t count_chars(std::string_view utf8);

}  // namespace kv
