// open_item, reveal_item, reveal_path, open_system_tool, copy_path, copy_paths and start_drag: handing
// items to the desktop.

#include <fmt/format.h>

#include "app/commands/delete.h"
#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/model/tree.h"
#include "platform/clipboard.h"
#include "platform/launch.h"
#include "platform/process.h"

namespace kv::app {

namespace {

// Resolves the id through os_path_of, then hands shell_open the file address of that path. Each of
// the three steps turns its failure into an error reply, and success answers null.
Reply open_item_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto path = os_path_of(ctx.state, *id);
  if (!path) return reply_error(std::move(path.error()));
  // One argument, the address of the exact bytes: never a command line.
  auto opened = shell_open(file_uri(*path));
  return opened ? reply_null() : reply_error(std::move(opened.error()));
}

// Uses the same id-to-path lookup as open_item, but shows the item in the file manager instead of
// opening it.
Reply reveal_item_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto path = os_path_of(ctx.state, *id);
  if (!path) return reply_error(std::move(path.error()));
  auto shown = reveal_in_file_manager(*path);
  return shown ? reply_null() : reply_error(std::move(shown.error()));
}

// The path comes straight from the page rather than from the tree, so the handler needs no state
// from the context.
Reply reveal_path_command(const Args& args, CommandContext&) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  // Page text: only an absolute path reaches the file manager, and only as an encoded address.
  if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
    return reply_error("無法開啟這個項目");
  auto shown = reveal_in_file_manager(*path);
  return shown ? reply_null() : reply_error(std::move(shown.error()));
}

// The kind picks one of three known tools, and any other kind is refused. The drive letter
// defaults to 'C' and is replaced only by an ASCII letter in first place: "d:" gives 'd', while
// "1" or an empty string keeps 'C'.
Reply open_system_tool_command(const Args& args, CommandContext&) {
  auto kind = args.get<std::string>("kind");
  if (!kind) return reply_error(kind.error());
  auto drive = args.opt<std::string>("drive");
  if (!drive) return reply_error(drive.error());
  char letter = 'C';
  if (*drive && !(*drive)->empty()) {
    char c = (**drive)[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = c;
  }
  std::string file, params;
  if (*kind == "cleanmgr") {
    file = "cleanmgr.exe";
    params = fmt::format("/d {}", letter);
  } else if (*kind == "protection") {
    file = "SystemPropertiesProtection.exe";
  } else if (*kind == "storagesense") {
    file = "ms-settings:storagesense";
  } else {
    return reply_error("不支援的工具");
  }
  // The log line records the chosen file and its params whatever happens next; params is empty
  // except for cleanmgr, e.g. "/d C".
  log("system-tool", "open {} {}", file, params);
  // Only the trash has a counterpart here; the other two tools do not exist on this system.
  if (*kind == "storagesense" && shell_open("trash:///")) return reply_null();
  // cleanmgr and protection always end here, as does storagesense when shell_open fails.
  return reply_error("無法開啟系統的設定");
}

// Uses path_of, not os_path_of, and returns the same text as a JSON string, so the page can show
// what was placed on the clipboard.
Reply copy_path_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto path = path_of(ctx.state, *id);
  if (!path) return reply_error(std::move(path.error()));
  if (auto placed = clipboard_set_text(*path); !placed) return reply_error(std::move(placed.error()));
  return reply_json(json_dump(Json(*path)));
}

// Every id is checked under one tree lock, and the first unknown id fails the whole command before
// the clipboard is touched. Paths are joined with CRLF: ids [3, 7] give "<path 3>\r\n<path 7>".
Reply copy_paths_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  std::string text;
  {
    // The lock lives only until the closing brace, so the clipboard call below runs without
    // holding the tree.
    TreeGuard guard = lock_tree(session->shared, "copy_paths");
    const Tree& t = guard.tree();
    for (size_t i = 0; i < ids->size(); ++i) {
      uint32_t id = (*ids)[i];
      if (!t.has(id)) return reply_error(fmt::format("節點 {} 不存在", id));
      if (i > 0) text += "\r\n";
      text += node_path(t, id);
    }
  }
  if (auto placed = clipboard_set_text(text); !placed) return reply_error(std::move(placed.error()));
  // The count equals the number of lines, because a missing id has already returned; a repeated id
  // yields a repeated line.
  return reply_json(std::to_string(ids->size()));
}

// The exact-byte paths of the ids that name nodes still in the tree, in the order given.
std::vector<std::string> drag_paths(const Tree& t, const std::vector<uint32_t>& ids) {
  // Unlike copy_paths, unknown or removed ids are skipped silently: [5, 999] with 999 absent gives
  // one path.
  std::vector<std::string> out;
  for (uint32_t id : ids)
    if (t.has(id) && !t.nodes[id].removed()) out.push_back(node_nt_path(t, id));
  return out;
}

// The paths are gathered under the lock, and the desktop drag starts only after the lock is
// released. A selection with no live node answers null without needing a window.
Reply start_drag_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  std::vector<std::string> paths;
  {
    TreeGuard guard = lock_tree(session->shared, "start_drag");
    paths = drag_paths(guard.tree(), *ids);
  }
  if (paths.empty()) return reply_null();
  // The drag needs both a desktop object and its start_file_drag callback; without either, the
  // command fails.
  if (!ctx.app.desktop || !ctx.app.desktop->start_file_drag) return reply_error("找不到視窗");
  auto handed = ctx.app.desktop->start_file_drag(std::move(paths));
  return handed ? reply_null() : reply_error(std::move(handed.error()));
}

}  // namespace

// Every command except start_drag goes to the Blocking pool; start_drag is registered without a
// pool argument.
void register_open_commands(Router& r) {
  register_command(r, "open_item", open_item_command, Pool::Blocking);
  register_command(r, "reveal_item", reveal_item_command, Pool::Blocking);
  register_command(r, "reveal_path", reveal_path_command, Pool::Blocking);
  register_command(r, "open_system_tool", open_system_tool_command, Pool::Blocking);
  register_command(r, "copy_path", copy_path_command, Pool::Blocking);
  register_command(r, "copy_paths", copy_paths_command, Pool::Blocking);
  register_command(r, "start_drag", start_drag_command);
}

}  // namespace kv::app
