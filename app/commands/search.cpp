// The `search` command: the query's hits, ranked, as list rows with their totals.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query.h"
#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/text.h"
#include "core/model/rows.h"
#include "core/views/search.h"

namespace kv::app {

namespace {

Reply search_command(const Args& args, CommandContext& ctx) {
  auto raw = args.get<nlohmann::json>("query");
  if (!raw) return reply_error(std::move(raw.error()));
  auto query = query_from_json(*raw);
  if (!query) return reply_error(args.invalid("query", query.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  SearchResult result;
  std::vector<ListRow> rows;
  {
    // The rows are built inside this block because list_row reads the tree; only resolve_rows,
    // which runs after the lock is released, works without it.
    TreeGuard guard = lock_tree(*session->shared, "search");
    const Tree& tree = guard.tree();
    result = search_run(tree, *query);
    log("search", "{} -> {} hits in {:.1f} ms", debug_quoted(query->text), result.total, result.elapsed_ms);
    rows.reserve(result.ids.size());
    for (uint32_t id : result.ids) rows.push_back(list_row(tree, id));
  }
  resolve_rows(rows);
  JsonObjectWriter w;
  json_entry_u64(w, "total", result.total);
  json_entry_u64(w, "totalSize", result.total_size);
  // A non-finite time such as NaN or infinity is passed on as an empty optional rather than as a
  // number.
  elapsed_ms_field(
      w, std::isfinite(result.elapsed_ms) ? std::optional<double>(result.elapsed_ms) : std::nullopt);
  std::string list;
  row_list_json(list, rows);
  json_entry_value(w, "rows", list);
  return reply_json(std::move(w).finish());
}

}  // namespace

void register_search_commands(Router& r) {
  // Queued on the worker pool, unlike sunburst and the similar-media status commands, which use
  // the blocking pool.
  register_command(r, "search", search_command, Pool::Worker);
}

}  // namespace kv::app
