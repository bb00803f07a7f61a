// The user's AI choice ("ai-settings.json", one process-wide copy filled once) and the API keys
// ("ai-keys.bin", sealed for this user account by platform/protect). Paths take the data folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kv {

enum class Provider : uint8_t { ClaudeCode, Codex, Gemini, Claude };

inline constexpr std::array<std::string_view, 4> kProviderNames = {"claude-code", "codex", "gemini",
                                                                   "claude"};

std::string_view provider_name(Provider p);                     // "claude-code", the stored name
std::string_view provider_display_name(Provider p);             // "Claude Code"
std::optional<Provider> parse_provider(std::string_view name);  // exact bytes
bool provider_is_cli(Provider p);
// "key": the stored name or null.
void ai_provider_entry_json(JsonObjectWriter& w, std::string_view key, std::optional<Provider> p);

// ---- Settings ----

struct AiPrefs {
  bool enabled = false;
  std::optional<Provider> provider;
  bool operator==(const AiPrefs&) const = default;
};

std::string ai_settings_path(const std::string& data_dir);
std::string ai_keys_path(const std::string& data_dir);

// The file form: {"enabled":true,"provider":"gemini"} with no blanks and no final line break.
std::string ai_prefs_text(const AiPrefs& prefs);
// The default for anything unusable.
AiPrefs ai_prefs_parse(std::string_view text);
AiPrefs ai_prefs_load(const std::string& data_dir);

// The process-wide choice: read from `data_dir` by the first caller only, then kept in memory.
AiPrefs current_ai_prefs(const std::string& data_dir);
// Replaces the choice and writes it under the slot's lock; the new choice stays in memory even when
// the write fails ("無法儲存設定：{}").
std::expected<void, std::string> ai_prefs_set(const AiPrefs& prefs, const std::string& data_dir);

// ---- Keys ----

struct Keys {
  std::optional<std::string> gemini;
  std::optional<std::string> claude;
};

// A key counts only when present and not empty.
std::optional<std::string> key_for(const Keys& keys, Provider p);

std::string ai_keys_plain(const Keys& keys);  // {"gemini":...,"claude":...}
Keys ai_keys_parse(std::string_view plain);
// Never fails: any failure gives no keys.
Keys ai_keys_load(const std::string& path);
// The operating system's error text, or "DPAPI failed".
std::expected<void, std::string> ai_keys_save(const Keys& keys, const std::string& path);

// The ai_set_key rule: trims the key, refuses control characters and tools without keys, and
// rewrites the key file under one process-wide lock. The user-facing failure text.
std::expected<void, std::string> ai_store_key(Provider p, std::string_view key, const std::string& path);

}  // namespace kv
