// One AI explanation request: which folders go into a batch (the clicked one and up to nine
// unexplained sibling folders), the retry rule, the reader of explain replies, and the batch itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/cache.h"
#include "core/ai/prefs.h"
#include "core/ai/summary.h"
#include "core/model/tree.h"
#include "core/rules/explanation.h"

namespace kv {

inline constexpr size_t kAiMaxSiblings = 9;
inline constexpr size_t kAiMaxAnswerBytes = 600;

// The clicked id first, then the largest sibling folders (live, equal sizes by lower id) that neither
// `rule_explains` nor the cache explains. The caller holds the tree lock and the cache lock.
std::vector<uint32_t> ai_explain_batch_ids(const Tree& tree, uint32_t id, const AiCache& cache,
                                           const std::function<bool(uint32_t)>& rule_explains);

// Answers that fit, in reply order, or the message.
std::expected<std::vector<Explanation>, std::string> ai_parse_answers(
    std::string_view reply, const std::vector<std::string>& requested, Provider provider);

// Asks up to twice; only "AI 沒有回答，請再試一次" from the provider or an unreadable reply is tried again.
// `parse` reads a reply text; `what` names the request in the "[ai]" line ("first answer", "follow-up").
template <class T>
std::expected<T, std::string> ai_with_retry(
    Provider provider, std::string_view prompt, bool follow_up, const std::string& data_dir,
    std::string_view what, const std::function<std::expected<T, std::string>(std::string_view)>& parse);

std::expected<std::vector<Explanation>, std::string> ai_explain_with_retry(
    Provider provider, std::string_view prompt, const std::vector<std::string>& requested,
    const std::string& data_dir);

// Prompt, retry rule and the "answered {} folder(s)" line; does not touch the cache.
std::expected<std::vector<Explanation>, std::string> ai_explain_batch(
    Provider provider, const std::vector<FolderSummary>& summaries, const std::string& data_dir);

// Paths equal when of one length and alike once ASCII A-Z are lowered.
bool ai_paths_match(std::string_view a, std::string_view b);

}  // namespace kv
