// What the settings screen shows of the AI side (choice, detected tools, stored keys) and the
// connection test's fixed sample folder and its success sentence.
#pragma once

#include <string>
#include <string_view>

#include "core/ai/cli.h"
#include "core/ai/prefs.h"
#include "core/ai/summary.h"

namespace kv {

// {"enabled","provider","detected":{"claudeCode","codex"},"hasGeminiKey","hasClaudeKey"}
std::string ai_settings_view_json(const AiPrefs& prefs, const AiDetected& detected, const Keys& keys);
// The user's temporary folder as the sample: 1 GiB, 1,200 files, 40 folders, 512 MiB of "tmp".
FolderSummary ai_test_summary();
// "連線成功（{:.1} 秒）：{title}"
std::string ai_test_sentence(double seconds, std::string_view title);

}  // namespace kv
