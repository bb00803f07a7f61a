/*
 * Estimates how many bytes deleting each group would free when hard links share data. link_groups
 * first turns each group into a plan: exact entries, plus an even sample when the group is over
 * the cap. measure_plans_timed then queries every plan's files in parallel runs through
 * stat_files_timed. honest_sizes folds the answers into counts, scaling what was measured up to
 * what was sampled or left unqueried. One StatProgress and one start time are shared across all
 * plans, so the time limit and the stop flag cover the whole measurement.
 */
#include "core/ops/links.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/base/filequery.h"
#include "platform/volume.h"

namespace kv {

namespace {

constexpr size_t kRun = 64;
constexpr uint64_t kMinQueriesBeforeLimit = 50;

// NaN and non-positive values give 0. Anything at or above 2^64 clamps to the maximum instead of
// overflowing the cast.
uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Rounded part * num / den in double. For example, part 600, num 500, den 1000 gives 300.
uint64_t scaled(uint64_t part, uint64_t num, uint64_t den) {
  return saturate(
      std::round(static_cast<double>(part) * static_cast<double>(num) / static_cast<double>(den)));
}

StatEntry entry_of(const Tree& t, uint32_t id) {
  return {node_nt_path(t, id), t.nodes[id].size};
}

}  // namespace

std::vector<StatPlan> link_groups(const Tree& t, const std::vector<std::vector<uint32_t>>& groups,
                                  size_t limit) {
  std::vector<StatPlan> plans;
  plans.reserve(groups.size());
  for (const auto& ids : groups) {
    std::vector<uint32_t> files = expand_file_ids(t, ids);
    StatPlan plan;
    plan.files = files.size();
    for (uint32_t f : files) plan.listed += t.nodes[f].size;
    // A limit of 0 turns the cap off, so every file is queried exactly.
    if (limit > 0 && files.size() > limit) {
      std::sort(files.begin(), files.end(),
                [&](uint32_t a, uint32_t b) { return t.nodes[a].size > t.nodes[b].size; });
      // The largest limit/10 files are queried exactly, and the remaining slots are spread evenly
      // over the rest. With limit 20000 and 38000 files, head is 2000, m is 18000 and the stride
      // is 36000 / 18000 = 2. The sample is then files[2000], files[2002], and so on up to
      // files[37998].
      const size_t head = limit / 10;
      const size_t m = limit - head;
      for (size_t i = 0; i < head; ++i) plan.exact.push_back(entry_of(t, files[i]));
      const size_t rest = files.size() - head;
      const double stride = static_cast<double>(rest) / static_cast<double>(m);
      for (size_t i = 0; i < m; ++i)
        plan.sample.push_back(
            entry_of(t, files[head + static_cast<size_t>(static_cast<double>(i) * stride)]));
      // sampled_bytes covers every file from head on, not just the picked ones, so the sample can
      // later be scaled up to it.
      for (size_t i = head; i < files.size(); ++i) plan.sampled_bytes += t.nodes[files[i]].size;
    } else {
      for (uint32_t f : files) plan.exact.push_back(entry_of(t, f));
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::vector<StatRow> stat_files_timed(const std::vector<StatEntry>& entries, StatProgress& progress,
                                      const StatQuery& query, const StatLimits& limits,
                                      std::chrono::steady_clock::time_point start) {
  std::vector<StatRow> rows(entries.size());
  auto one = [&](size_t i) {
    StatRow& r = rows[i];
    r.size = entries[i].size;
    // The time limit only applies once at least 50 queries have been counted. progress.checked is
    // shared, so the count spans earlier plans too. A row skipped this way keeps outcome 2 and is
    // extrapolated later.
    if (limits.time_limit && std::chrono::steady_clock::now() - start > *limits.time_limit &&
        progress.checked.load() >= kMinQueriesBeforeLimit) {
      r.outcome = 2;
      return;
    }
    if (progress.stop.load()) {
      r.outcome = 2;
      return;
    }
    auto id = query(entries[i].nt_path);
    progress.checked.fetch_add(1);
    // A failed query leaves outcome 0 and the default link count of 1.
    if (id) {
      r.outcome = 1;
      r.file_id = id->file_id;
      // A link count of 0 is treated as 1, so the file counts as its own sole owner.
      r.links = std::max<uint32_t>(id->links, 1);
    }
  };
  // Runs of 64 entries; the queries run on plain threads of their own, never on the compute pool that a
  // stat on a hung network mount would stall.
  const size_t runs = (entries.size() + kRun - 1) / kRun;
  // Example: 130 entries make 3 runs; the last run holds entries 128 and 129.
  const size_t threads = limits.workers ? static_cast<size_t>(limits.workers) : FILE_QUERY_THREADS;
  run_file_queries(
      runs,
      [&](size_t run) {
        for (size_t i = run * kRun; i < std::min(entries.size(), (run + 1) * kRun); ++i) one(i);
      },
      threads);
  return rows;
}

HonestCounts honest_sizes(const StatPlan& plan, StatProgress& progress, const StatQuery& query,
                          const StatLimits& limits, std::chrono::steady_clock::time_point start) {
  HonestCounts c;
  struct Seen {
    uint64_t size;
    uint64_t count;
    uint32_t links;
  };
  std::unordered_map<uint64_t, Seen> ids;
  uint64_t freed = 0, checked_bytes = 0, unqueried = 0;
  for (const StatRow& r : stat_files_timed(plan.exact, progress, query, limits, start)) {
    // Unqueried bytes are kept out of checked_bytes so they can be extrapolated below.
    if (r.outcome == 2) {
      unqueried += r.size;
      continue;
    }
    c.checked += 1;
    checked_bytes += r.size;
    // A file that could not be identified is counted as unknown and is assumed to be freed.
    if (r.outcome == 0) {
      c.unknown += 1;
      freed += r.size;
    } else if (r.links <= 1) {
      freed += r.size;
    } else {
      c.linked += 1;
      c.linked_bytes += r.size;
      // Files with several links are grouped by file id. The first row's size stands for the
      // shared data.
      auto [it, fresh] = ids.try_emplace(r.file_id, Seen{r.size, 0, r.links});
      it->second.count += 1;
    }
  }
  for (const auto& [id, seen] : ids)
    if (seen.count >= seen.links) freed += seen.size;
  if (unqueried > 0) {
    // The unqueried bytes are assumed to free at the measured ratio. With freed 600 of 1000
    // checked bytes and 500 unqueried, freed gains 300. If nothing was checked, all unqueried
    // bytes count as freed.
    freed += checked_bytes > 0 ? scaled(freed, unqueried, checked_bytes) : unqueried;
    c.time_limit = true;
    c.estimated = true;
  } else {
    c.estimated = !plan.sample.empty();
  }
  if (!plan.sample.empty()) {
    uint64_t own = 0, sample_bytes = 0;
    for (const StatRow& r : stat_files_timed(plan.sample, progress, query, limits, start)) {
      if (r.outcome == 2) {
        c.time_limit = true;
        continue;
      }
      c.checked += 1;
      sample_bytes += r.size;
      if (r.outcome == 0) {
        c.unknown += 1;
        own += r.size;
      } else if (r.links <= 1) {
        own += r.size;
      } else {
        // Multi-link files in the sample are not grouped by id. They simply count as not freed.
        c.linked += 1;
      }
    }
    uint64_t est = plan.sampled_bytes, not_freed = 0;
    if (sample_bytes > 0) {
      // The sample's owned share is scaled to every sampled byte. With own 900 of 1000 sample
      // bytes and sampled_bytes 50000, est is 45000 and 5000 goes to linked_bytes. If the sample
      // measured nothing, all sampled bytes are assumed freed.
      est = scaled(own, plan.sampled_bytes, sample_bytes);
      not_freed = est > plan.sampled_bytes ? 0 : plan.sampled_bytes - est;
    }
    freed += est;
    c.linked_bytes += not_freed;
  }
  c.listed = plan.listed;
  c.files = plan.files;
  // The clamp keeps shared from wrapping below zero when rounding overshoots.
  c.freed = std::min(freed, plan.listed);
  c.shared = plan.listed - c.freed;
  return c;
}

std::vector<HonestCounts> measure_plans_timed(const std::vector<StatPlan>& plans, StatProgress& progress,
                                              const StatQuery& query, const StatLimits& limits) {
  // One start time for all plans, so a time limit bounds the total measurement, not each group.
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  for (const StatPlan& p : plans) total += p.exact.size() + p.sample.size();
  // to_check is set to the total number of queries before any runs, so progress has a fixed
  // denominator.
  progress.to_check.store(total);
  std::vector<HonestCounts> out;
  out.reserve(plans.size());
  for (const StatPlan& p : plans) out.push_back(honest_sizes(p, progress, query, limits, start));
  return out;
}

std::vector<HonestCounts> measure_plans(const std::vector<StatPlan>& plans, StatProgress& progress,
                                        const StatQuery& query) {
  // Uses the default file-query thread count and no time limit, so only the stop flag can skip
  // queries.
  return measure_plans_timed(plans, progress, query, StatLimits{});
}

std::optional<LinkIdentity> stat_link_count(const std::string& path) {
  auto id = stat_by_name(path);
  if (!id) return std::nullopt;
  // A link count of 0 is clamped to 1, as in stat_files_timed.
  return LinkIdentity{id->file_id, std::max<uint32_t>(id->links, 1)};
}

}  // namespace kv
