// The `trend` command: the loaded root's snapshots from the scan history and the growth chart's series.
#include <string>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/router.h"
#include "app/state.h"
#include "core/views/trend.h"

namespace kv::app {

namespace {

Reply trend_command(const Args&, CommandContext& ctx) {
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::string root;
  {
    TreeGuard guard = lock_tree(*session->shared, "trend");
    if (guard.tree().nodes.empty()) return reply_json(trend_json({}, trend_series({}, 5)));
    root = node_path(guard.tree(), 0);
  }
  const TrendHistory history = trend_history_load(trend_history_path(active_data_dir()));
  const std::vector<Snapshot> snaps = trend_snaps_of_root(history, root);
  return reply_json(trend_json(snaps, trend_series(snaps, 5)));
}

}  // namespace

void register_trend_commands(Router& r) {
  register_command(r, "trend", trend_command, Pool::Worker);
}

}  // namespace kv::app
