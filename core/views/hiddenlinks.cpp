/*
 * Estimates the bytes a scan counted more than once because files have several hard links, and
 * remembers the last estimate. For each plan, exact files are queried one by one, and the sample's
 * doubled share is scaled up to the bytes it stands for. hidden_links_estimate times and logs one
 * run. The cache keeps a single estimate keyed by scan id and tree generation.
 */
#include "core/views/hiddenlinks.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/log.h"

namespace kv {

namespace {

// (n - 1) * s / n without overflow for any size.
uint64_t doubled_share(uint64_t size, uint32_t links) {
  // A file with n links was counted n times but occupies its size once. The 128-bit product cannot
  // overflow: 300 bytes with 3 links gives 200.
  if (links <= 1) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(size) * (links - 1) / links);
}

uint32_t links_of(const StatRow& r) {
  // Any outcome other than 1 counts as one link, so that file adds nothing.
  return r.outcome == 1 ? std::max<uint32_t>(r.links, 1) : 1;
}

}  // namespace

std::vector<StatPlan> node_link_infos(const Tree& tree, const std::vector<std::vector<uint32_t>>& groups,
                                      size_t cap) {
  return link_groups(tree, groups, cap);
}

uint64_t hardlink_double_count(const std::vector<StatPlan>& plans, const StatQuery& query) {
  StatProgress progress;
  const auto start = std::chrono::steady_clock::now();
  uint64_t e = 0, s = 0, d = 0, rest = 0;
  for (const StatPlan& p : plans) {
    for (const StatRow& r : stat_files_timed(p.exact, progress, query, {}, start))
      e += doubled_share(r.size, links_of(r));
    for (const StatRow& r : stat_files_timed(p.sample, progress, query, {}, start)) {
      s += r.size;
      d += doubled_share(r.size, links_of(r));
    }
    rest += p.sampled_bytes;
  }
  if (s == 0) return e;
  // Applies the sample's doubled ratio to rest: a 10 GB sample with 4 GB doubled and rest 50 GB
  // adds 20 GB.
  const double part = std::round(static_cast<double>(d) * static_cast<double>(rest) / static_cast<double>(s));
  // NaN and non-positive products become 0 and values at or above 2^64 saturate; the final sum
  // saturates too.
  const uint64_t scaled = !(part > 0)                      ? 0
                          : part >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                           : static_cast<uint64_t>(part);
  return scaled > std::numeric_limits<uint64_t>::max() - e ? std::numeric_limits<uint64_t>::max()
                                                           : e + scaled;
}

uint64_t hidden_links_estimate(const std::vector<StatPlan>& plans) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t estimate = hardlink_double_count(plans, stat_link_count);
  log_line(
      "hidden",
      fmt::format("hard links counted twice: {:.2f} GB (estimated in {:.0f} ms)",
                  static_cast<double>(estimate) / 1073741824.0,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()));
  return estimate;
}

HiddenLinkCache& hidden_link_cache() {
  static HiddenLinkCache cache;
  return cache;
}

std::optional<uint64_t> hidden_link_cached(uint64_t scan_id, uint64_t generation) {
  HiddenLinkCache& c = hidden_link_cache();
  std::lock_guard g(c.lock);
  // A hit needs a stored value with both ids equal; each store replaces the only entry.
  if (c.valid && c.scan_id == scan_id && c.generation == generation) return c.estimate;
  return std::nullopt;
}

void hidden_link_store(uint64_t scan_id, uint64_t generation, uint64_t estimate) {
  HiddenLinkCache& c = hidden_link_cache();
  std::lock_guard g(c.lock);
  c.valid = true;
  c.scan_id = scan_id;
  c.generation = generation;
  c.estimate = estimate;
}

}  // namespace kv
