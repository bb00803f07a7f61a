// protection and explain_item: whether one node may be handled, and what the built-in tables say it is.

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/router.h"
#include "app/state.h"
#include "core/ai/prefs.h"
#include "core/rules/explain.h"
#include "core/rules/protection.h"

namespace kv::app {

namespace {

// The node's full path under the tree lock, held as "path_of".
std::expected<std::string, std::string> node_path_of(AppState& state, uint32_t id) {
  // Fails with the session's own error when there is no current session. The tree lock is taken
  // only after that and released on return, so the path handed back is a string value that
  // outlives the guard.
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  TreeGuard guard = lock_tree(session->shared, "path_of");
  if (!guard.tree().has(id)) return std::unexpected(fmt::format("節點 {} 不存在", id));
  return node_path(guard.tree(), id);
}

// A reason that only warns gives level "warn", any other reason gives "block". With no reason both
// keys are still written, as JSON null, so the page always reads the same two keys.
std::string protection_json(const std::optional<ProtectionReason>& reason) {
  JsonObjectWriter w;
  if (reason) {
    json_entry_str(w, "level", reason->warn_only ? "warn" : "block");
    json_entry_str(w, "reason", reason->text);
  } else {
    json_entry_null(w, "level");
    json_entry_null(w, "reason");
  }
  return std::move(w).finish();
}

// The path is read under the tree lock, but the protection check runs after that lock is released,
// against the protected path list.
Reply protection_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto path = node_path_of(ctx.state, *id);
  if (!path) return reply_error(std::move(path.error()));
  return reply_json(protection_json(protection_reason(*path, protected_paths())));
}

void explanation_entry(JsonObjectWriter& w, std::string_view key, const std::optional<Explanation>& e) {
  if (e)
    json_entry_value(w, key, explanation_json(*e));
  else
    json_entry_null(w, key);
}

// Everything taken from the tree is written inside the braced block, so the tree lock covers only
// those reads. The AI preferences are read after it is released. An unknown id answers an error
// before any reply is built.
Reply explain_item_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  JsonObjectWriter w;
  {
    TreeGuard guard = lock_tree(session->shared, "explain_item");
    const Tree& t = guard.tree();
    if (!t.has(*id)) return reply_error("找不到這個項目");
    const Node& n = t.nodes[*id];
    json_entry_str(w, "path", node_path(t, *id));
    json_entry_str(w, "name", node_name(t, *id));
    json_entry_bool(w, "isDir", n.is_dir());
    json_entry_u64(w, "size", n.size);
    json_entry_u64(w, "files", n.files);
    explanation_entry(w, "rule", explain_node(t, *id, explain_entries(), cleanup_rules()));
  }
  const AiPrefs prefs = current_ai_prefs(active_data_dir());
  // The AI answer cache is not built yet: no earlier answer is ever found.
  json_entry_null(w, "ai");
  // AI counts as enabled only when the preferences switch it on and a provider is also set.
  json_entry_bool(w, "aiEnabled", prefs.enabled && prefs.provider.has_value());
  ai_provider_entry_json(w, "aiProvider", prefs.provider);
  return reply_json(std::move(w).finish());
}

}  // namespace

void register_explain_commands(Router& r) {
  register_command(r, "protection", protection_command);
  register_command(r, "explain_item", explain_item_command);
}

}  // namespace kv::app
