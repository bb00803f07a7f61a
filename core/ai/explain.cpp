/*
 * Builds and runs AI explanation requests for folders. ai_explain_batch_ids picks the clicked
 * folder plus up to nine unexplained sibling folders, largest first. ai_explain_batch makes the
 * prompt from their summaries and sends it through ai_explain_with_retry, which runs
 * ai_with_retry: dispatch, parse, and at most two attempts. ai_parse_answers turns the reply into
 * Explanations tied back to the requested paths. Only batch selection reads the cache, and nothing
 * here writes it.
 */
#include "core/ai/explain.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/ai/cli.h"
#include "core/ai/dispatch.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace kv {

namespace {

// An answer as the object form or the six-string array form, in member order.
std::optional<std::array<std::string, 6>> read_answer(const Json& v) {
  // Index 0 is the path and index 5 the risk. An object needs all six members as strings and may
  // have extra ones; an array must be exactly six strings in this order.
  static constexpr std::array<const char*, 6> kMembers = {"path",   "title", "purpose",
                                                          "delete", "after", "risk"};
  std::array<std::string, 6> out;
  if (v.is_object()) {
    for (size_t i = 0; i < kMembers.size(); ++i) {
      auto it = v.find(kMembers[i]);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      out[i] = it->get<std::string>();
    }
    return out;
  }
  if (v.is_array() && v.size() == kMembers.size()) {
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (!v[i].is_string()) return std::nullopt;
      out[i] = v[i].get<std::string>();
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool ai_paths_match(std::string_view a, std::string_view b) {
  return ascii_iequal(a, b);
}

std::vector<uint32_t> ai_explain_batch_ids(const Tree& tree, uint32_t id, const AiCache& cache,
                                           const std::function<bool(uint32_t)>& rule_explains) {
  std::vector<uint32_t> batch{id};
  const Node& clicked = tree.nodes[id];
  // A folder with no parent is sent alone.
  if (clicked.parent == NO_NODE) return batch;
  const Node& parent = tree.nodes[clicked.parent];
  std::vector<uint32_t> candidates;
  // Children occupy consecutive ids starting at first_child. Only live directories other than the
  // clicked one become candidates, and they are collected in ascending id order.
  if (parent.first_child != NO_NODE) {
    for (uint32_t c = parent.first_child; c < parent.first_child + parent.child_count; ++c) {
      const Node& n = tree.nodes[c];
      if (c != id && n.is_dir() && !n.removed()) candidates.push_back(c);
    }
  }
  // A stable sort keeps ascending id among equal sizes, e.g. ids 3, 4, 5 with sizes 5, 9, 9 end up
  // ordered 4, 5, 3.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](uint32_t a, uint32_t b) { return tree.nodes[a].size > tree.nodes[b].size; });
  for (uint32_t c : candidates) {
    // The batch stops at ten ids. Siblings that a rule or the cache already explains are skipped
    // without counting, so smaller folders can fill their places.
    if (batch.size() == kAiMaxSiblings + 1) break;
    if (rule_explains(c) || ai_cache_get(cache, node_path(tree, c))) continue;
    batch.push_back(c);
  }
  return batch;
}

std::expected<std::vector<Explanation>, std::string> ai_parse_answers(
    std::string_view reply, const std::vector<std::string>& requested, Provider provider) {
  auto v = json_parse_strict(trim_white_space(reply));
  if (!v) return std::unexpected("AI 的回答不是有效的 JSON：" + v.error());
  // The top level must be a non-empty object whose "answers" member is an array.
  if (!v->is_object() || v->empty() || !v->contains("answers") || !(*v)["answers"].is_array())
    return std::unexpected("AI 的回答不是預期的格式（沒有 answers）");
  std::vector<Explanation> out;
  // An element is dropped silently if it has the wrong shape, names a path that was not requested,
  // or has an empty or oversized text. Reply order is kept, and two answers for one path are both
  // kept.
  for (const Json& element : (*v)["answers"]) {
    auto a = read_answer(element);
    if (!a) continue;
    std::string_view path = trim_white_space((*a)[0]);
    auto match = std::find_if(requested.begin(), requested.end(),
                              [&](const std::string& r) { return ai_paths_match(path, r); });
    if (match == requested.end()) continue;
    bool fits = true;
    // Only title, purpose, delete and after are checked. The 600-byte limit is measured before
    // trimming, and the risk text has no limit.
    for (size_t i = 1; i <= 4; ++i)
      fits = fits && (*a)[i].size() <= kAiMaxAnswerBytes && !trim_white_space((*a)[i]).empty();
    if (!fits) continue;
    Explanation e;
    e.source = std::string(provider_name(provider));
    e.title = std::string(trim_white_space((*a)[1]));
    e.purpose = std::string(trim_white_space((*a)[2]));
    e.delete_ = std::string(trim_white_space((*a)[3]));
    e.after = std::string(trim_white_space((*a)[4]));
    // Only "keep", in any ASCII case and with surrounding space, gives Keep, e.g. " KEEP ". Every
    // other word, "safe" included, gives Review, so an AI answer is never Safe.
    e.risk = ai_paths_match(trim_white_space((*a)[5]), "keep") ? Level::Keep : Level::Review;
    // Stores the requested spelling of the path rather than the reply's spelling.
    e.matched = *match;
    e.inside = false;
    out.push_back(std::move(e));
  }
  // An error is returned only when no answer survives.
  if (out.empty()) return std::unexpected("AI 沒有回答任何一個資料夾");
  return out;
}

template <class T>
std::expected<T, std::string> ai_with_retry(
    Provider provider, std::string_view prompt, bool follow_up, const std::string& data_dir,
    std::string_view what, const std::function<std::expected<T, std::string>(std::string_view)>& parse) {
  // A dispatch error other than kAiNoAnswerText is returned at once. A no-answer reply or a parse
  // failure is logged and tried once more. After the second failure the generic no-answer text is
  // returned, not the parse error.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto reply = ai_dispatch(provider, prompt, follow_up, data_dir);
    std::string failure;
    if (!reply) {
      if (reply.error() != kAiNoAnswerText) return std::unexpected(reply.error());
      failure = reply.error();
    } else {
      auto parsed = parse(*reply);
      if (parsed) return parsed;
      failure = parsed.error();
    }
    log_line("ai", fmt::format("{} {} attempt {} failed: {}{}", provider_display_name(provider), what,
                               attempt, failure, attempt == 1 ? "; retry" : ""));
  }
  return std::unexpected(std::string(kAiNoAnswerText));
}

// Explicit instantiations let other files use the template, which is defined only here, with these
// two result types.
template std::expected<std::vector<Explanation>, std::string> ai_with_retry(
    Provider, std::string_view, bool, const std::string&, std::string_view,
    const std::function<std::expected<std::vector<Explanation>, std::string>(std::string_view)>&);
template std::expected<std::string, std::string> ai_with_retry(
    Provider, std::string_view, bool, const std::string&, std::string_view,
    const std::function<std::expected<std::string, std::string>(std::string_view)>&);

std::expected<std::vector<Explanation>, std::string> ai_explain_with_retry(
    Provider provider, std::string_view prompt, const std::vector<std::string>& requested,
    const std::string& data_dir) {
  return ai_with_retry<std::vector<Explanation>>(
      provider, prompt, false, data_dir, "first answer",
      [&](std::string_view reply) { return ai_parse_answers(reply, requested, provider); });
}

std::expected<std::vector<Explanation>, std::string> ai_explain_batch(
    Provider provider, const std::vector<FolderSummary>& summaries, const std::string& data_dir) {
  std::string prompt = ai_explain_prompt(summaries);
  std::vector<std::string> requested;
  for (const FolderSummary& s : summaries) requested.push_back(s.path);
  auto started = std::chrono::steady_clock::now();
  auto result = ai_explain_with_retry(provider, prompt, requested, data_dir);
  // The time covers both attempts, and the log line shows either the number of explanations or the
  // error.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_line("ai", fmt::format("{} answered {} folder(s) in {:.1f} s: {}", provider_display_name(provider),
                             summaries.size(), seconds,
                             result ? fmt::format("{} explanation(s)", result->size()) : result.error()));
  return result;
}

}  // namespace kv
