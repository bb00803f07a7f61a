// The AI commands: the user's AI choice and API keys, the settings view and connection test, asking a
// provider about a folder, and follow-up questions about an item.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/router.h"
#include "app/state.h"
#include "core/ai/cache.h"
#include "core/ai/explain.h"
#include "core/ai/followup.h"
#include "core/ai/prefs.h"
#include "core/ai/settings_view.h"
#include "core/ai/summary.h"
#include "core/base/log.h"
#include "core/model/tree.h"

namespace kv::app {

namespace {

// Reads the required "provider" argument through parse_provider and passes the four spellings
// along as the accepted choices.
std::expected<Provider, std::string> provider_arg(const Args& args) {
  return args.choice<Provider>("provider", parse_provider, {"claude-code", "codex", "gemini", "claude"});
}

// Same as provider_arg, except that a missing argument gives an empty optional instead of an
// error.
std::expected<std::optional<Provider>, std::string> opt_provider_arg(const Args& args) {
  return args.opt_choice<Provider>("provider", parse_provider, {"claude-code", "codex", "gemini", "claude"});
}

// Saves the enabled flag and the optional provider together to the active data folder. It replies
// null on success and the save's error otherwise.
Reply ai_set_command(const Args& args, CommandContext&) {
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return reply_error(enabled.error());
  auto provider = opt_provider_arg(args);
  if (!provider) return reply_error(provider.error());
  auto saved = ai_prefs_set(AiPrefs{*enabled, *provider}, active_data_dir());
  return saved ? reply_null() : reply_error(saved.error());
}

// Stores one provider's key in the keys file of the active data folder, leaving the AI preferences
// untouched.
Reply ai_set_key_command(const Args& args, CommandContext&) {
  auto provider = provider_arg(args);
  if (!provider) return reply_error(provider.error());
  auto key = args.get<std::string>("key");
  if (!key) return reply_error(key.error());
  auto saved = ai_store_key(*provider, *key, ai_keys_path(active_data_dir()));
  return saved ? reply_null() : reply_error(saved.error());
}

constexpr std::string_view kAiOffText = "請先在設定開啟「AI 補充說明」並選擇來源";
constexpr std::string_view kNoItemText = "找不到這個項目";

// The built-in explanation tables and the delete protection are not consulted yet: until they exist
// they explain nothing and protect nothing.
std::optional<Explanation> rule_explanation(const Tree&, uint32_t) {
  return std::nullopt;
}
bool rule_explains(const Tree& tree, uint32_t id) {
  return rule_explanation(tree, id).has_value();
}
std::optional<std::string> blocking_protection(const Tree&, uint32_t) {
  return std::nullopt;
}

// Elapsed steady-clock time as fractional seconds, used for the follow-up log line and the test
// sentence.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Works in three phases so that the slow provider call holds no lock. Under the tree lock it
// checks the id and collects summaries for the batch that ai_explain_batch_ids picks. With no lock
// held it asks the provider. Then, under the cache lock, it stores and saves the answers and looks
// up the requested item.
Reply ai_explain_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  const std::string data_dir = active_data_dir();
  AiPrefs prefs = current_ai_prefs(data_dir);
  // Refuses unless AI is enabled and a provider is chosen.
  if (!prefs.enabled || !prefs.provider) return reply_error(std::string(kAiOffText));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  std::string item_path;
  std::vector<FolderSummary> summaries;
  AiCacheSlot& slot = ai_cache_slot(data_dir);
  {
    TreeGuard guard = lock_tree(session->shared, "ai_explain");
    const Tree& tree = guard.tree();
    // Ids are checked against the node count while the tree is locked, because the tree can change
    // once the guard is gone.
    if (*id >= tree.nodes.size()) return reply_error(std::string(kNoItemText));
    item_path = node_path(tree, *id);
    // The cache lock is taken inside the tree lock so that the batch is chosen against a cache
    // that cannot change meanwhile. ai_followup_command takes the two locks in the same order.
    std::lock_guard<std::mutex> cache_lock(slot.lock);
    auto rule = [&](uint32_t c) { return rule_explains(tree, c); };
    for (uint32_t b : ai_explain_batch_ids(tree, *id, slot.cache, rule))
      summaries.push_back(ai_folder_summary(tree, b));
  }

  // No tree or cache lock is held here. A provider error ends the request and leaves the cache
  // untouched.
  auto answers = ai_explain_batch(*prefs.provider, summaries, data_dir);
  if (!answers) return reply_error(answers.error());
  // The cache is locked again because other requests may have changed it while the provider was
  // answering.
  std::lock_guard<std::mutex> cache_lock(slot.lock);
  for (const Explanation& e : *answers) ai_cache_put(slot.cache, e);
  (void)ai_cache_save(slot.cache, ai_cache_path(data_dir));  // on failure the answers live in memory only
  // Looked up by the path captured under the tree lock, which is the same key ai_followup_command
  // uses, so the node id plays no part after the lock was released.
  auto found = ai_cache_get(slot.cache, item_path);
  // Reached when the provider answered the batch without an entry for this item's path.
  if (!found) return reply_error("AI 沒有回答這個資料夾，請再試一次");
  return reply_json(explanation_json(*found));
}

// Builds the prompt under the tree lock from the item's summary, its earlier judgement, any
// blocking protection, the parsed past turns and the new question. It then calls the provider with
// retries outside the lock and logs the outcome whether it succeeded or not.
Reply ai_followup_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto raw_turns = args.get<nlohmann::json>("turns");
  if (!raw_turns) return reply_error(raw_turns.error());
  auto turns = parse_turns(*raw_turns);
  if (!turns) return reply_error(args.invalid("turns", turns.error()));
  auto question = args.get<std::string>("question");
  if (!question) return reply_error(question.error());
  const std::string data_dir = active_data_dir();
  AiPrefs prefs = current_ai_prefs(data_dir);
  if (!prefs.enabled || !prefs.provider) return reply_error(std::string(kAiOffText));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  std::string prompt;
  {
    TreeGuard guard = lock_tree(session->shared, "ai_followup");
    const Tree& tree = guard.tree();
    if (*id >= tree.nodes.size()) return reply_error(std::string(kNoItemText));
    // A built-in rule explanation is preferred; only without one is the cached AI answer for the
    // item's path used.
    std::optional<Explanation> judgement = rule_explanation(tree, *id);
    if (!judgement) {
      AiCacheSlot& slot = ai_cache_slot(data_dir);
      std::lock_guard<std::mutex> cache_lock(slot.lock);
      judgement = ai_cache_get(slot.cache, node_path(tree, *id));
    }
    // A follow-up needs an earlier explanation to build on, so an item that was never explained is
    // refused.
    if (!judgement) return reply_error("請先按「問 AI」取得說明");
    auto built = ai_followup_prompt(ai_folder_summary(tree, *id), *judgement, blocking_protection(tree, *id),
                                    *turns, *question);
    if (!built) return reply_error(built.error());
    prompt = std::move(*built);
  }
  auto started = std::chrono::steady_clock::now();
  auto answer = ai_followup_with_retry(*prefs.provider, prompt, data_dir);
  // The turn count includes the question being asked now. For example, two past turns are logged
  // as 3.
  log_line("ai", ai_followup_line(*prefs.provider, turns->size() + 1, seconds_since(started), answer));
  if (!answer) return reply_error(answer.error());
  return reply_json(json_dump(Json(*answer)));
}

// The "again" flag is passed straight to ai_detect_clis. The view combines the saved preferences,
// the detected command-line tools and the stored keys.
Reply ai_settings_command(const Args& args, CommandContext&) {
  auto again = args.get<bool>("again");
  if (!again) return reply_error(again.error());
  AiDetected detected = ai_detect_clis(*again);
  const std::string data_dir = active_data_dir();
  Keys keys = ai_keys_load(ai_keys_path(data_dir));
  AiPrefs prefs = current_ai_prefs(data_dir);
  return reply_json(ai_settings_view_json(prefs, detected, keys));
}

// Sends one fixed test summary to the named provider without consulting the saved preferences, so
// a provider can be tried before AI is switched on. The reply sentence is built from the
// round-trip time and the title of the first answer.
Reply ai_test_command(const Args& args, CommandContext&) {
  auto provider = provider_arg(args);
  if (!provider) return reply_error(provider.error());
  auto started = std::chrono::steady_clock::now();
  auto batch = ai_explain_batch(*provider, {ai_test_summary()}, active_data_dir());
  if (!batch) return reply_error(batch.error());
  return reply_json(json_dump(Json(ai_test_sentence(seconds_since(started), batch->front().title))));
}

}  // namespace

// ai_set and ai_set_key only write small files and stay on the default pool.
void register_ai_commands(Router& r) {
  register_command(r, "ai_set", ai_set_command);
  register_command(r, "ai_set_key", ai_set_key_command);
  // The provider may take minutes: the whole request waits on the blocking pool.
  register_command(r, "ai_explain", ai_explain_command, Pool::Blocking);
  register_command(r, "ai_followup", ai_followup_command, Pool::Blocking);
  register_command(r, "ai_settings", ai_settings_command, Pool::Blocking);
  register_command(r, "ai_test", ai_test_command, Pool::Blocking);
}

}  // namespace kv::app
