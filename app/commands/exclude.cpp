// exclude_rules, set_exclude_rules and unexclude: showing and changing the folders kept out of scans.

#include "app/commands/exclude.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/model/tree.h"

namespace kv::app {

namespace {

// Held across load, change and save of exclude.json.
std::mutex& exclude_file_lock() {
  // A function-local static is initialized once on first use, and C++ makes that initialization
  // thread-safe.
  static std::mutex lock;
  return lock;
}

// Decodes through Args::decode, so list errors read like argument errors.
std::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json& v) {
  return Args::decode<std::vector<std::string>>(v);
}

// The argument form: {"names","paths","globs"} (each optional, others ignored) or up to three lists.
std::expected<ExcludeRules, std::string> rules_from_json(const nlohmann::json& v) {
  // In the object form a missing key leaves its list empty. In the array form lists fill names,
  // paths and globs by position: [["a"],["b"]] sets names and paths and leaves globs empty. A
  // non-list element or more than three lists is an error.
  ExcludeRules r;
  std::vector<std::string>* slots[] = {&r.names, &r.paths, &r.globs};
  if (v.is_object()) {
    const char* keys[] = {"names", "paths", "globs"};
    for (size_t i = 0; i < 3; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) continue;
      auto list = string_list(*it);
      if (!list) return std::unexpected(std::move(list.error()));
      *slots[i] = std::move(*list);
    }
    return r;
  }
  if (v.is_array()) {
    if (v.size() > 3)
      return std::unexpected(fmt::format("invalid length {}, expected at most 3 lists", v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
      auto list = string_list(v[i]);
      if (!list) return std::unexpected(std::move(list.error()));
      *slots[i] = std::move(*list);
    }
    return r;
  }
  return std::unexpected(Args::type_error(v, "struct ExcludeRules"));
}

OrderedJson rules_json(const ExcludeRules& r) {
  OrderedJson j = OrderedJson::object();
  j["names"] = r.names;
  j["paths"] = r.paths;
  j["globs"] = r.globs;
  return j;
}

Reply exclude_rules_command(const Args&, CommandContext&) {
  OrderedJson common = OrderedJson::array();
  for (const auto& [label, name] : exclude_presets()) common.push_back(OrderedJson::array({label, name}));
  OrderedJson j = OrderedJson::object();
  j["rules"] = rules_json(exclude_rules_now());
  j["common"] = std::move(common);
  return reply_json(json_dump(j));
}

// All three lists are replaced at once, and the change always asks for a save.
Reply set_exclude_rules_command(const Args& args, CommandContext&) {
  auto value = args.get_json("rules");
  if (!value) return reply_error(value.error());
  auto rules = rules_from_json(value->get());
  if (!rules) return reply_error(args.invalid("rules", rules.error()));
  auto saved = exclude_rules_change([&](ExcludeRules& stored) {
    stored = std::move(*rules);
    return true;
  });
  if (!saved) return reply_error(std::move(saved.error()));
  return reply_null();
}

// Removes the rule that matches the folder's name or path, then refreshes the folder and replies
// with the refresh's file count.
Reply unexclude_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));

  std::string name;
  std::string path;
  std::string display;
  {
    // Name, system path and display path are copied out, so the rule change and the refresh run
    // without the tree lock.
    TreeGuard guard = lock_tree(*session->shared, "unexclude");
    const Tree& t = guard.tree();
    if (!t.has(*id)) return reply_error(fmt::format("節點 {} 不存在", *id));
    // A file can never be refreshed; its rules would be gone for nothing.
    if (!t.nodes[*id].is_dir()) return reply_error("只能重新整理資料夾");
    name = std::string(node_name_bytes(t, *id));
    path = node_nt_path(t, *id);
    display = node_path(t, *id);
  }

  auto removed =
      exclude_rules_change([&](ExcludeRules& rules) { return exclude_remove_path(rules, name, path); });
  if (!removed) return reply_error(std::move(removed.error()));
  if (*removed) log_line("exclude", fmt::format("rule for {} removed", display));

  // The refresh runs even when no rule was removed.
  auto files = refresh_folder_body(ctx.state, *id);
  if (!files) return reply_error(std::move(files.error()));
  return reply_json(std::to_string(*files));
}

}  // namespace

ExcludeRules exclude_rules_now() {
  // Reading under the file lock keeps it from seeing a save that is half done.
  std::lock_guard lock(exclude_file_lock());
  return exclude_load(active_data_dir());
}

// Load, change and save happen under one lock, so two changes cannot lose each other's edits. A
// change that returns false saves nothing and yields false. Rules are read from the active data
// directory and written to the one ensure_data_dir returns.
std::expected<bool, std::string> exclude_rules_change(const std::function<bool(ExcludeRules&)>& change) {
  std::lock_guard lock(exclude_file_lock());
  std::string dir = active_data_dir();
  ExcludeRules rules = exclude_load(dir);
  if (!change(rules)) return false;
  auto made = ensure_data_dir();
  if (!made) return std::unexpected(std::move(made.error()));
  auto saved = exclude_save(*made, rules);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return true;
}

void register_exclude_commands(Router& r) {
  register_command(r, "exclude_rules", exclude_rules_command);
  register_command(r, "set_exclude_rules", set_exclude_rules_command);
  // Only unexclude, which also refreshes a folder, is registered with Pool::Blocking.
  register_command(r, "unexclude", unexclude_command, Pool::Blocking);
}

}  // namespace kv::app
