/*
 * Builds the AI part of the settings screen as JSON and the fixed sample and success text used by
 * the connection test.
 */
#include "core/ai/settings_view.h"

#include <fmt/format.h>

namespace kv {

std::string ai_settings_view_json(const AiPrefs& prefs, const AiDetected& detected, const Keys& keys) {
  JsonObjectWriter w;
  json_entry_bool(w, "enabled", prefs.enabled);
  ai_provider_entry_json(w, "provider", prefs.provider);
  // OrderedJson keeps claudeCode before codex as assigned.
  OrderedJson d = OrderedJson::object();
  d["claudeCode"] = json_opt(detected.claude_code);
  d["codex"] = json_opt(detected.codex);
  w.key("detected");
  w.out += json_dump(d);
  // Goes through key_for, so a stored empty key reports false.
  json_entry_bool(w, "hasGeminiKey", key_for(keys, Provider::Gemini).has_value());
  json_entry_bool(w, "hasClaudeKey", key_for(keys, Provider::Claude).has_value());
  return std::move(w).finish();
}

FolderSummary ai_test_summary() {
  // 1<<30 is 1,073,741,824 bytes and 1<<29 half that; the sample has no subfolder names.
  return FolderSummary{"/tmp", uint64_t{1} << 30, 1200, 40, {{"tmp", uint64_t{1} << 29}}, {}};
}

std::string ai_test_sentence(double seconds, std::string_view title) {
  // {:.1f} rounds to one decimal: 2.36 seconds shows as 2.4.
  return fmt::format("連線成功（{:.1f} 秒）：{}", seconds, title);
}

}  // namespace kv
