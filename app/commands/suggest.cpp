// suggestions and suggestion_items: the clean-up groups of the loaded scan with their real savings.

#include "app/commands/suggest.h"

#include <chrono>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/log.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/clock.h"
#include "core/model/rows.h"
#include "core/rules/honest.h"

namespace kv::app {

namespace {

Reply suggestions_command(const Args&, CommandContext& ctx) {
  auto result = suggestions_compute(ctx.state);
  if (!result) return reply_error(std::move(result.error()));
  const auto& [groups, ready] = *result;
  // While the tree is incomplete, the totals job is not started and an empty status goes with the
  // rows.
  HonestStatus status = ready ? honest_for(ctx.state) : HonestStatus{};
  // Without totals rows, a null pointer is passed, so the suggestion rows are built without those
  // figures.
  const auto rows = suggestion_rows(groups->groups, cleanup_rules(), status.rows ? &*status.rows : nullptr);
  return reply_json(suggestions_json(rows, status, ready));
}

Reply suggestion_items_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<std::string>("id");
  if (!id) return reply_error(id.error());
  auto limit = args.get<uint64_t>("limit");
  if (!limit) return reply_error(limit.error());
  // Computing, or reusing the cached groups, comes before the tree lock below, because
  // suggestions_compute takes that lock itself.
  auto result = suggestions_compute(ctx.state);
  if (!result) return reply_error(std::move(result.error()));
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  const auto& rules = cleanup_rules();
  std::vector<uint32_t> ids;
  std::vector<ListRow> rows;
  {
    TreeGuard guard = lock_tree(session->shared, "suggestion_items");
    const Tree& t = guard.tree();
    const auto& groups = result->first->groups;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const RuleGroup& x) { return rules[x.rule].id == *id; });
    if (g == groups.end()) return reply_error("找不到這個建議");
    // Group ids that are no longer in the tree, or whose nodes are marked removed, are dropped
    // before counting.
    for (uint32_t n : g->ids)
      if (t.has(n) && !t.nodes[n].removed()) ids.push_back(n);
    // The limit caps only the rows. The total and the id list cover every live member; for
    // example, 500 live ids with a limit of 50 give total 500, 500 ids and 50 rows.
    for (size_t i = 0; i < ids.size() && i < *limit; ++i) rows.push_back(list_row(t, ids[i]));
  }
  resolve_rows(rows);
  // The reply is {"total":n,"ids":[...],"rows":[...]}, built by hand around the JSON helpers.
  std::string out = "{\"total\":" + std::to_string(ids.size()) + ",\"ids\":";
  out += json_ids(ids);
  out += ",\"rows\":";
  row_list_json(out, rows);
  out += '}';
  return reply_json(std::move(out));
}

}  // namespace

std::expected<std::pair<std::shared_ptr<const SuggestResult>, bool>, std::string> suggestions_compute(
    AppState& state) {
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  TreeGuard guard = lock_tree(session->shared, "suggestions");
  const Tree& t = guard.tree();
  // An incomplete tree gets a fresh, empty result that is not cached, so the first call after the
  // scan completes computes for real.
  if (!t.complete) return std::pair{std::make_shared<const SuggestResult>(), false};
  // The cache lock is taken while the tree lock is held, so the cache is locked after the tree in
  // this path.
  std::lock_guard cache_lock(state.suggest_cache.lock);
  auto& entry = state.suggest_cache.entry;
  // The cached groups are reused only when the scan id, the tree generation and the tag version
  // all match; a change in any of them causes a recompute.
  if (entry && entry->scan_id == session->scan_id && entry->generation == t.generation &&
      entry->tag_changes == t.tags_seen_version)
    return std::pair{entry->result, true};
  const auto t0 = std::chrono::steady_clock::now();
  const AvProbe probe = node_av_probe(t);
  auto result = std::make_shared<SuggestResult>();
  result->groups = rules_match(t, 0, cleanup_rules(), unix_seconds(),
                               [&](uint32_t id) { return suggestion_skip(probe, t.tags, id); });
  entry = SuggestCache::Entry{session->scan_id, t.generation, t.tags_seen_version, result};
  log("rules", "{} groups in {:.0f} ms", result->groups.size(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return std::pair{std::shared_ptr<const SuggestResult>(result), true};
}

HonestStatus honest_for(AppState& state) {
  auto session = current_session(state);
  if (!session) return {};
  HonestKey key;
  std::optional<Tree> copy;
  std::shared_ptr<HonestJob> job;
  {
    TreeGuard guard = lock_tree(session->shared, "honest_for");
    const Tree& t = guard.tree();
    if (!t.complete) return {};
    // The job is keyed by (scan id, generation, tag version), the same triple the suggestions
    // cache checks.
    key = {session->scan_id, t.generation, t.tags_seen_version};
    job = honest_job_current();
    // The tree is copied under the lock only when no job exists for this key; the job is then
    // started from the copy after the lock is released.
    if (!job || !(job->key == key)) copy = t;
  }
  if (copy) job = honest_job_start(key.scan_id, std::move(*copy));
  // Another key may have been installed meanwhile: a replaced job's figures never show under this one.
  if (!job || !(job->key == key)) return {};
  HonestStatus status;
  status.done = job->progress.checked.load();
  status.total = job->progress.to_check.load();
  status.running = job->running.load();
  // The result rows are read under the job's own lock, so a job that is still writing never hands
  // over half-written rows.
  std::lock_guard g(job->result_lock);
  status.rows = job->result;
  return status;
}

void register_suggest_commands(Router& r) {
  register_command(r, "suggestions", suggestions_command);
  register_command(r, "suggestion_items", suggestion_items_command);
}

}  // namespace kv::app
