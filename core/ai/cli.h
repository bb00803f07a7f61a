// The command-line AI tools `claude` and `codex`: finding them, their version lines for the settings
// view, one request through either with the reply schema, and the texts for their failures.
// Also the PATH search, the first-line rule for tool messages and the private AI temporary folder.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/prefs.h"

namespace kv {

inline constexpr std::string_view kAiNoAnswerText = "AI 沒有回答，請再試一次";

// In $DALE_MARK_AI_CLI_DIR when that is set (even empty; then PATH is not searched), else on PATH.
std::optional<std::string> ai_find_cli(std::string_view tool);
std::optional<std::string> ai_find_on_path(std::string_view name);
// The first line that is not blank, trimmed; "（沒有訊息）" when there is none.
std::string ai_first_line(std::string_view text);
// The trimmed first line of "{tool} --version" when it exits 0 within 15 s.
std::optional<std::string> ai_cli_version(const std::string& path);

struct AiDetected {
  std::optional<std::string> claude_code;
  std::optional<std::string> codex;
};
// The last detection unless `again`; otherwise both tools are looked up and asked side by side.
AiDetected ai_detect_clis(bool again);
// The "detected claude={} codex={} in {} ms" text of the "[ai]" line.
std::string ai_detected_line(const AiDetected& d, double ms);

// "dale-mark-ai" in the user's private temporary folder, 0700, owner checked, never a link.
std::expected<std::string, std::string> ai_temp_dir();

// The reply object as compact JSON text, or the message for the user.
std::expected<std::string, std::string> ai_cli_request(Provider provider, const std::string& tool_path,
                                                       std::string_view prompt, bool follow_up,
                                                       std::chrono::nanoseconds limit);
// "這個版本的 {} 太舊，請更新後再試（{}）" when the error text says an option is unknown.
std::optional<std::string> ai_cli_too_old(Provider tool, std::string_view error_text);

}  // namespace kv
