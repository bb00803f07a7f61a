// The `treemap` command: the packed layout of one folder for the page's space map.
// Answers raw bytes; the whole layout runs inside one hold of the tree lock.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/commands/query.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/views/search.h"
#include "core/views/treemap.h"

namespace kv::app {

namespace {

// A JSON number read as f32; values beyond its range become infinite rather than undefined.
std::expected<float, std::string> get_f32(const Args& args, std::string_view key) {
  auto v = args.get<nlohmann::json>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_number()) return std::unexpected(args.invalid(key, Args::type_error(*v, "f32")));
  double d = v->get<double>();
  constexpr double max = std::numeric_limits<float>::max();
  if (d > max) return std::numeric_limits<float>::infinity();
  if (d < -max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Reply treemap_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(std::move(id.error()));
  auto width = get_f32(args, "width");
  if (!width) return reply_error(std::move(width.error()));
  auto height = get_f32(args, "height");
  if (!height) return reply_error(std::move(height.error()));
  auto metric = args.opt_choice<Metric>("metric", metric_from, {"size", "alloc", "files"});
  if (!metric) return reply_error(std::move(metric.error()));
  auto filter_json = args.opt<nlohmann::json>("filter");
  if (!filter_json) return reply_error(std::move(filter_json.error()));
  std::optional<Query> filter;
  if (*filter_json) {
    auto q = query_from_json(**filter_json);
    if (!q) return reply_error(args.invalid("filter", q.error()));
    filter = std::move(*q);
  }

  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  TreeGuard guard = lock_tree(session->shared, "treemap");
  const Tree& tree = guard.tree();
  if (*id >= tree.size()) return reply_error(fmt::format("節點 {} 不存在", *id));

  // Searched even when nothing will be drawn, so the cache is warm for the next request.
  MatchedBytes matched;
  if (filter) matched = treemap_highlight(session->scan_id, tree, *filter);

  TreemapSettings settings;
  settings.metric = metric->value_or(Metric::Size);
  TreemapOut out;
  if (*width >= 1 && *height >= 1) {
    // A huge drawing area would mean millions of records built under the lock.
    float w = std::min(*width, TREEMAP_MAX_SIDE), h = std::min(*height, TREEMAP_MAX_SIDE);
    treemap_layout(tree, *id, 0, 0, w, h, 0, settings, matched.get(), out);
  }
  return reply_bytes(treemap_encode(out.rects, out.names));
}

}  // namespace

void register_treemap_commands(Router& router) {
  register_command(router, "treemap", treemap_command, Pool::Worker);
}

}  // namespace kv::app
