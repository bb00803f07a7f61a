// The `sunburst` command: the rings of one folder, computed on the blocking pool under the tree lock.
#include <algorithm>
#include <string>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/views/sunburst.h"

namespace kv::app {

namespace {

Reply sunburst_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto depth = args.get<uint8_t>("depth");
  if (!depth) return reply_error(std::move(depth.error()));
  auto metric = args.get<std::string>("metric");
  if (!metric) return reply_error(std::move(metric.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  std::vector<SunburstArc> arcs;
  {
    TreeGuard guard = lock_tree(*session->shared, "sunburst");
    const Tree& tree = guard.tree();
    // An id equal to or past the tree size is refused before any node is read.
    if (*id >= tree.size()) return reply_error("找不到這個資料夾");
    // The depth is clamped to at least 1 ring and at most SUNBURST_MAX_RINGS; for example, 0
    // becomes 1.
    const uint8_t rings = std::clamp<uint8_t>(*depth, 1, SUNBURST_MAX_RINGS);
    arcs = sunburst_arcs(tree, *id, rings, SUNBURST_MIN_FRACTION, *metric);
  }
  std::string out;
  sunburst_json(out, arcs);
  return reply_json(std::move(out));
}

}  // namespace

void register_sunburst_commands(Router& r) {
  register_command(r, "sunburst", sunburst_command, Pool::Blocking);
}

}  // namespace kv::app
