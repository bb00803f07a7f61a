// The AI commands: the user's AI choice and API keys.

#include <string>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/router.h"
#include "core/ai/prefs.h"

namespace kv::app {

namespace {

std::expected<Provider, std::string> provider_arg(const Args& args) {
  return args.choice<Provider>("provider", parse_provider, {"claude-code", "codex", "gemini", "claude"});
}

std::expected<std::optional<Provider>, std::string> opt_provider_arg(const Args& args) {
  return args.opt_choice<Provider>("provider", parse_provider, {"claude-code", "codex", "gemini", "claude"});
}

Reply ai_set_command(const Args& args, CommandContext&) {
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return reply_error(enabled.error());
  auto provider = opt_provider_arg(args);
  if (!provider) return reply_error(provider.error());
  auto saved = ai_prefs_set(AiPrefs{*enabled, *provider}, active_data_dir());
  return saved ? reply_null() : reply_error(saved.error());
}

Reply ai_set_key_command(const Args& args, CommandContext&) {
  auto provider = provider_arg(args);
  if (!provider) return reply_error(provider.error());
  auto key = args.get<std::string>("key");
  if (!key) return reply_error(key.error());
  auto saved = ai_store_key(*provider, *key, ai_keys_path(active_data_dir()));
  return saved ? reply_null() : reply_error(saved.error());
}

}  // namespace

void register_ai_commands(Router& r) {
  register_command(r, "ai_set", ai_set_command);
  register_command(r, "ai_set_key", ai_set_key_command);
}

}  // namespace kv::app
