// compress_estimate, compress_start, compress_status and compress_cancel.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/busy.h"
#include "app/commands/registry.h"
#include "app/log.h"
#include "app/protection_gate.h"
#include "app/router.h"
#include "app/state.h"
#include "core/model/tree.h"
#include "core/ops/compress.h"

namespace kv::app {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the worker thread, status polls and the job that replaces it. The worker sets the
// promise exactly once when it ends. The shared future lets the next job wait for that end without
// taking any lock.
struct CompressJob {
  Clock::time_point start = Clock::now();
  CompressCounters counters;
  // Guards elapsed_ms and result only; the counters and running are read without it.
  std::mutex lock;  // elapsed and result
  std::optional<double> elapsed_ms;
  std::optional<CompressResult> result;
  std::atomic<bool> running{true};
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
};

// Guards g_job, which points to the most recently started job.
std::mutex g_slot_lock;
std::shared_ptr<CompressJob> g_job;

struct Target {
  std::string display, os_path;
};

// Resolves a node to its display and OS paths under the tree lock and accepts only folders.
// Protection is checked afterwards on the display path. A warn-only verdict lets compression go
// ahead; any other verdict refuses with its text.
std::expected<Target, std::string> compress_target(AppState& state, uint32_t id) {
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  Target t;
  {
    TreeGuard guard = lock_tree(session->shared, "compress");
    const Tree& tree = guard.tree();
    if (!tree.has(id)) return std::unexpected(fmt::format("節點 {} 不存在", id));
    if (!tree.nodes[id].is_dir()) return std::unexpected("只能壓縮資料夾");
    t.display = node_path(tree, id);
    t.os_path = node_nt_path(tree, id);
  }
  if (auto verdict = protection_verdict_for(t.display); verdict && !verdict->warn_only)
    return std::unexpected(verdict->text);
  return t;
}

// Runs the estimate synchronously on the OS path, which is why the command is registered on the
// blocking pool.
Reply compress_estimate_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto target = compress_target(ctx.state, *id);
  if (!target) return reply_error(std::move(target.error()));
  CompressEstimate e = compress_estimate_run(target->os_path);
  JsonObjectWriter w;
  json_entry_u64(w, "files", e.files);
  json_entry_u64(w, "bytes", e.bytes);
  json_entry_u64(w, "allocNow", e.alloc_now);
  json_entry_u64(w, "allocAfter", e.alloc_after);
  json_entry_u64(w, "sampledFiles", e.sampled_files);
  json_entry_u64(w, "sampledBytes", e.sampled_bytes);
  return reply_json(std::move(w).finish());
}

void compress_thread(Target target, bool on, std::shared_ptr<CompressJob> job,
                     std::shared_ptr<CompressJob> replaced) {
  // The replaced job stops at its next file; it ends before this one starts, so "on" and "off" never
  // work on the same files at once.
  if (replaced) replaced->ended_future.wait();
  {
    // Scoped so that the busy mark is gone before the job reports that it has ended, so busy_job
    // no longer names compression once a status poll sees it stopped.
    BusyMark busy(BusyKind::Compress);
    CompressResult r = compress_job(target.os_path, on, job->counters);
    log("compress", "{} {}: {} -> {} bytes on disk, {} failed", on ? "on" : "off", target.display,
        r.alloc_before, r.alloc_after, r.failed);
    // The result and the elapsed time are written under one lock, so a status poll sees both or
    // neither.
    std::lock_guard g(job->lock);
    job->result = std::move(r);
    job->elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - job->start).count();
  }
  // running is cleared before the promise is set, so a job waiting on ended_future always finds
  // this one marked as stopped.
  job->running = false;
  job->ended.set_value();
}

// Asks the previous job to stop and puts the new one in the slot under the slot lock. The new
// thread waits for the previous job to end before it starts.
Reply compress_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto on = args.get<bool>("on");
  if (!on) return reply_error(on.error());
  auto target = compress_target(ctx.state, *id);
  if (!target) return reply_error(std::move(target.error()));
  auto job = std::make_shared<CompressJob>();
  std::shared_ptr<CompressJob> replaced;
  {
    std::lock_guard g(g_slot_lock);
    replaced = g_job;
    if (replaced) replaced->counters.cancel = true;
    g_job = job;
  }
  std::thread(compress_thread, std::move(*target), *on, job, replaced).detach();
  return reply_null();
}

// Replies null only when no job was ever started. Otherwise it reports the latest job's counters
// and, once it has finished, its result.
Reply compress_status_command(const Args&, CommandContext&) {
  std::shared_ptr<CompressJob> job;
  {
    std::lock_guard g(g_slot_lock);
    job = g_job;
  }
  if (!job) return reply_null();
  std::optional<double> elapsed;
  std::optional<CompressResult> result;
  {
    std::lock_guard g(job->lock);
    elapsed = job->elapsed_ms;
    result = job->result;
  }
  JsonObjectWriter w;
  json_entry_bool(w, "running", job->running.load());
  json_entry_u64(w, "done", job->counters.done.load());
  json_entry_u64(w, "total", job->counters.total.load());
  elapsed_ms_field(w, elapsed);
  if (result) {
    JsonObjectWriter r;
    json_entry_u64(r, "files", result->files);
    json_entry_u64(r, "failed", result->failed);
    json_entry_u64(r, "allocBefore", result->alloc_before);
    json_entry_u64(r, "allocAfter", result->alloc_after);
    json_entry_bool(r, "cancelled", result->cancelled);
    json_entry_value(r, "failures", json_dump(Json(result->failures)));
    json_entry_value(w, "result", std::move(r).finish());
  } else {
    json_entry_null(w, "result");
  }
  return reply_json(std::move(w).finish());
}

// Only raises the stop flag of the latest job. The worker notices it at its next file and still
// records a result.
Reply compress_cancel_command(const Args&, CommandContext&) {
  std::lock_guard g(g_slot_lock);
  if (g_job) g_job->counters.cancel = true;
  return reply_null();
}

}  // namespace

// Only the estimate, which does its work inside the request, goes to the blocking pool.
void register_compress_commands(Router& r) {
  register_command(r, "compress_estimate", compress_estimate_command, Pool::Blocking);
  register_command(r, "compress_start", compress_start_command);
  register_command(r, "compress_status", compress_status_command);
  register_command(r, "compress_cancel", compress_cancel_command);
}

}  // namespace kv::app
