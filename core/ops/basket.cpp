/*
 * Keeps the basket as one small JSON file per scan root and converts between stored paths and the
 * node ids of the loaded tree. basket_ids_from_paths counts paths that no longer resolve. A single
 * process-wide slot holds the job that measures what deleting a selection frees. A request with an
 * equal key reuses the job in the slot; any other key starts a new job on a detached thread.
 * Callers poll its progress and result through basket_job_answer.
 */
#include "core/ops/basket.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/jobslot.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/ops/hooks.h"
#include "platform/errors.h"
#include "platform/readfile.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The slot that every job function below goes through.
JobSlot<BasketKey, BasketJob> g_slot;

}  // namespace

std::string basket_file_name(std::string_view root) {
  // Roots with the same tag_key share a file name.
  return fmt::format("{:016x}.json", fnv1a64(tag_key(root)));
}

fs::path basket_file_path(const fs::path& folder, std::string_view root) {
  return folder / basket_file_name(root);
}

std::string basket_text(const SavedBasket& saved) {
  std::string out = "{\"root\":";
  json_write_string(out, saved.root);
  out += ",\"paths\":[";
  for (size_t i = 0; i < saved.paths.size(); ++i) {
    if (i) out += ',';
    json_write_string(out, saved.paths[i]);
  }
  out += "],\"saved_at\":";
  out += std::to_string(saved.saved_at);
  out += '}';
  return out;
}

std::optional<SavedBasket> basket_parse(std::string_view text) {
  // Nesting deeper than eight levels is rejected before the text reaches json_parse_strict.
  if (!json_depth_within(text, 8)) return std::nullopt;
  auto v = json_parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  const Json& o = *v;
  auto root = o.find("root");
  auto paths = o.find("paths");
  auto at = o.find("saved_at");
  if (root == o.end() || paths == o.end() || at == o.end()) return std::nullopt;
  SavedBasket s;
  auto r = json_as_string(*root);
  auto a = json_as_u64(*at);
  if (!r || !a || !paths->is_array()) return std::nullopt;
  s.root = std::move(*r);
  s.saved_at = *a;
  for (const Json& p : *paths) {
    auto text = json_as_string(p);
    // One non-string entry rejects the whole file, not just that entry.
    if (!text) return std::nullopt;
    s.paths.push_back(std::move(*text));
  }
  return s;
}

SavedBasket basket_load(const fs::path& folder, std::string_view root) {
  const auto text = read_file_bytes(basket_file_path(folder, root));
  if (!text) return {};
  auto saved = basket_parse(*text);
  // The name is only a hash, so the stored root is compared again; a mismatch is treated like a
  // missing file.
  if (!saved || tag_key(saved->root) != tag_key(root)) return {};
  return std::move(*saved);
}

std::expected<void, std::string> basket_write(const fs::path& folder, std::string_view root,
                                              const std::vector<std::string>& paths, uint64_t saved_at) {
  const fs::path file = basket_file_path(folder, root);
  // An empty basket is stored as no file at all. A file already gone, or a folder that isn't a
  // folder, still counts as success.
  if (paths.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR)
      return std::unexpected(os_error_text(ec.value()));
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::string text = basket_text({std::string(root), paths, saved_at});
  fs::path temp = file;
  // For "0123456789abcdef.json" the temporary file is "0123456789abcdef.json.tmp", in the same
  // folder as the target.
  temp.replace_extension("json.tmp");
  return write_file_atomic(
      file, [&](int fd) { return write_all_fd(fd, text.data(), text.size()); }, temp);
}

std::vector<std::string> basket_paths_of_ids(const Tree& tree, const std::vector<uint32_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Out-of-range and removed ids are dropped silently, so the result can be shorter than ids.
  for (uint32_t id : ids)
    if (tree.has(id) && !tree.nodes[id].removed()) out.push_back(node_path(tree, id));
  return out;
}

std::pair<std::vector<uint32_t>, uint64_t> basket_ids_from_paths(const Tree& tree,
                                                                 const std::vector<std::string>& paths) {
  std::vector<uint32_t> ids;
  uint64_t missing = 0;
  for (const std::string& p : paths) {
    auto id = find_path(tree, p);
    // A path that resolves to a removed node counts as missing, just like a path that resolves to
    // nothing.
    if (!id || tree.nodes[*id].removed())
      ++missing;
    else
      ids.push_back(*id);
  }
  return {std::move(ids), missing};
}

std::pair<std::vector<uint32_t>, std::vector<uint32_t>> split_kept(const std::vector<uint32_t>& ids,
                                                                   const Tree& tree, const TagMap& keep) {
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> out;
  for (uint32_t id : ids) (is_kept(tree, keep, id) ? out.second : out.first).push_back(id);
  return out;
}

// ---- the free-space job ----

std::shared_ptr<BasketJob> basket_job_current() {
  return g_slot.current();
}

BasketAnswer basket_job_answer(const std::shared_ptr<BasketJob>& job) {
  BasketAnswer a;
  // This shared_ptr points at the job's progress but shares ownership of the whole job, so the
  // progress stays valid while the caller holds it, even after the slot drops the job.
  a.progress = std::shared_ptr<StatProgress>(job, &job->progress);
  std::lock_guard g(job->result_lock);
  // The result is copied only once ended is set, and only under result_lock; before that the
  // answer carries progress alone.
  if (job->ended) a.result = job->result;
  return a;
}

BasketAnswer basket_job_get_or_start(BasketKey key, StatPlan plan, StatLimits limits) {
  auto [job, made] = g_slot.get_or_install(std::move(key));
  // With an equal key the existing job answers and the plan passed in is discarded.
  if (!made) return basket_job_answer(job);
  // Shared with the thread so the plan is still there when no thread can be made.
  auto owned = std::make_shared<StatPlan>(std::move(plan));
  try {
    // The thread holds its own reference to the job, so the job outlives being replaced in the
    // slot while the count runs.
    std::thread([job, owned, limits] { basket_honest_job(std::move(*owned), limits, *job); }).detach();
  } catch (const std::system_error&) {
    log_line("basket", "no thread for the count; counting on the caller's thread");
    // In this fallback the call blocks until the whole count has finished.
    basket_honest_job(std::move(*owned), limits, *job);
  }
  // A job started by this call has not been asked yet, even when a tiny selection is already done.
  return BasketAnswer{std::nullopt, std::shared_ptr<StatProgress>(job, &job->progress)};
}

void basket_honest_job(StatPlan plan, const StatLimits& limits, BasketJob& job) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto delay = slow_stat_delay();
  std::vector<StatPlan> plans;
  plans.push_back(std::move(plan));
  // Exactly one plan goes in, so the first count is the only one; every stat first waits the
  // optional test delay.
  const HonestCounts counts =
      measure_plans_timed(
          plans, job.progress,
          [delay](const std::string& path) { return stat_link_count_delayed(delay, path); }, limits)
          .front();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Sizes are shown in units of 2^30 bytes: a listed total of 3221225472 prints as 3.00 GB.
  log_line("basket", fmt::format("listed {:.2f} GB, really frees {:.2f} GB ({} checked{}) in {:.0f} ms",
                                 static_cast<double>(counts.listed) / 1073741824.0,
                                 static_cast<double>(counts.freed) / 1073741824.0, counts.checked,
                                 counts.time_limit ? ", time limit" : "", ms));
  job_end(job, [&] { job.result = counts; });
}

void basket_job_clear() {
  g_slot.clear();
}

void basket_job_wait(BasketJob& job) {
  job_wait_ended(job);
}

StatLimits basket_limits(std::string_view storage_kind) {
  // Only the exact text "hdd" gets the tighter limits; any other kind, including an empty one,
  // gets the StatLimits defaults.
  if (storage_kind == "hdd") return StatLimits{2, std::chrono::seconds(10)};
  return StatLimits{};
}

std::optional<uint64_t> slow_stat_delay() {
  auto v = test_hook_env("KORVELUND_TEST_SLOW_STAT_MS");
  // An unset or unparsable value means no delay.
  return v ? parse_hook_ms(*v) : std::nullopt;
}

std::optional<LinkIdentity> stat_link_count_delayed(std::optional<uint64_t> delay_ms,
                                                    const std::string& path) {
  if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(*delay_ms));
  return stat_link_count(path);
}

}  // namespace kv
