// Exports of a table or a folder's contents as CSV, XLSX or the HTML report, and rows to the clipboard.
#include <fmt/format.h>

#include "app/export.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/export/csv.h"
#include "platform/clipboard.h"

namespace kv::app {

namespace {

// The body is kept for this command at registration, which is what lets it be parsed again here.
// An empty body is read as an empty object, so a missing table fails in table_from_json rather
// than in the parse. Both kinds of failure are reported against the "table" argument.
Reply export_table_command(const Args& args, CommandContext& ctx) {
  // The whole body once more through the strict reader: a key given twice is refused, not overwritten.
  auto strict = json_parse_strict(ctx.body.empty() ? std::string_view("{}") : ctx.body);
  if (!strict) return reply_error(args.invalid("table", strict.error()));
  auto table = table_from_json((*strict)["table"]);
  if (!table) return reply_error(args.invalid("table", table.error()));
  auto format = args.choice<ExportFormat>("format", parse_export_format, {"xlsx", "csv", "html"});
  if (!format) return reply_error(format.error());
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  // Only a failed read of the optional reportRoot stops here. Its value, given or not, is passed
  // on to the writer unchanged.
  auto root = args.opt<uint32_t>("reportRoot");
  if (!root) return reply_error(root.error());
  auto r = export_table_write(ctx.state, *table, *format, *path, *root);
  return r ? reply_json(export_result_json(*r)) : reply_error(r.error());
}

// The folder's table is built under the tree lock, and the file is written after that lock is
// released. The folder's own id serves as the report root. Like export_table, this runs on the
// blocking pool.
Reply export_list_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto format = args.choice<ExportFormat>("format", parse_export_format, {"xlsx", "csv", "html"});
  if (!format) return reply_error(format.error());
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  Table table;
  {
    TreeGuard guard = lock_tree(session->shared, "export_list");
    if (!guard.tree().has(*id)) return reply_error(fmt::format("節點 {} 不存在", *id));
    table = folder_list_table(guard.tree(), *id);
  }
  auto r = export_table_write(ctx.state, table, *format, *path, *id);
  return r ? reply_json(export_result_json(*r)) : reply_error(r.error());
}

// Every id is checked before any text is built, so one unknown id fails the whole copy and the
// clipboard is left as it was. The answer is the count of ids as given, duplicates included: for
// example, "3" for [4, 4, 9].
Reply copy_rows_command(const Args& args, CommandContext& ctx) {
  auto ids = args.get<std::vector<uint32_t>>("ids");
  if (!ids) return reply_error(ids.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  std::string text;
  {
    TreeGuard guard = lock_tree(session->shared, "copy_rows");
    for (uint32_t id : *ids)
      if (!guard.tree().has(id)) return reply_error(fmt::format("節點 {} 不存在", id));
    text = tsv_write(rows_table(guard.tree(), *ids, "選取的項目"));
  }
  // The clipboard is set only after the tree lock is released.
  if (auto placed = clipboard_set_text(text); !placed) return reply_error(placed.error());
  return reply_json(std::to_string(ids->size()));
}

}  // namespace

void register_export_commands(Router& router) {
  register_command(router, "export_table", export_table_command, Pool::Blocking, /*keep_body=*/true);
  register_command(router, "export_list", export_list_command, Pool::Blocking);
  register_command(router, "copy_rows", copy_rows_command);
  // Answers the export folder given at launch as a JSON string, or null when none was given.
  register_command(router, "export_dir", [](const Args&, CommandContext& ctx) {
    const auto& dir = ctx.state.launch.export_dir;
    return reply_json(dir ? json_dump(Json(*dir)) : std::string("null"));
  });
}

}  // namespace kv::app
