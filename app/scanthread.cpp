/*
 * Runs a scan and its progress reporter on detached threads, and keeps a process-wide count of
 * them so tools and tests can wait until none are left. start_scan_thread and
 * start_progress_thread raise the count before creating their thread, and a RunningScanMark lowers
 * it when the thread body returns; if creating the thread throws, the count is put back and the
 * error text returned. The scan thread waits on its go future, tries the MFT read when the job
 * asks for it, and otherwise walks folders. The progress thread samples the shared ScanShared
 * counters each interval and emits "scan-progress" JSON until the scan is done, while mft_progress
 * feeds MFT read progress into those same fields.
 */
#include "app/scanthread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/followup.h"
#include "app/log.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/model/build.h"
#include "core/scan/mfttree.h"
#include "core/scan/walk.h"

namespace kv::app {

namespace {

// Named slot: how many scan and progress threads are still running, for an orderly end in tests and tools.
struct RunningScans {
  std::mutex lock;
  std::condition_variable changed;
  // Guarded by lock; changed is notified on every change so wait_scan_threads_idle rechecks the
  // count.
  uint64_t count = 0;
};

RunningScans& running_scans() {
  static RunningScans slot;
  return slot;
}

void running_scans_add(int64_t delta) {
  std::lock_guard guard(running_scans().lock);
  // A delta of -1 cast to uint64_t wraps, so unsigned addition subtracts one: a count of 2 plus
  // 2^64-1 gives 1.
  running_scans().count += static_cast<uint64_t>(delta);
  running_scans().changed.notify_all();
}

// Counted before the thread exists, so a waiter never sees a started scan as idle.
struct RunningScanMark {
  ~RunningScanMark() { running_scans_add(-1); }
};

void name_this_thread(const char* name) {
  // The result is ignored; a failed naming leaves the thread working as before.
  pthread_setname_np(pthread_self(), name);
}

void json_entry_string(JsonObjectWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  // json_dump of a Json string writes it quoted and escaped, right after the key.
  w.out += json_dump(Json(std::string(value)));
}

// The master-file-table read; false when it failed and the folders are to be walked instead.
bool mft_route(AppState& state, const ScanJob& job) {
  const auto t0 = Clock::now();
  const unsigned cpus = std::thread::hardware_concurrency();
  // When the core count is unknown (0), 4 threads are used; otherwise it is clamped to 2..8, so 16
  // cores give 8 and 1 core gives 2.
  const uint64_t threads = cpus == 0 ? 4 : std::clamp<uint64_t>(cpus, 2, 8);
  ScanShared& shared = *job.shared;
  auto result = mft_scan(shared.root, threads, 8,
                         [&shared](uint64_t done, uint64_t total) { mft_progress(shared, done, total); });
  // Nothing is installed on failure, so scan_thread can fall through to walk_scan.
  if (!result) {
    log("scan", "MFT unavailable ({}); walking folders instead", result.error());
    return false;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const MftStats& stats = result->second;
  log("scan", "MFT: {} records, {:.0f} MB read, {:.0f} ms", stats.records,
      static_cast<double>(stats.bytes_read) / 1048576.0, elapsed);
  if (stats.torn || stats.damaged) {
    log("scan", "MFT: {} torn and {} damaged records left out", stats.torn, stats.damaged);
  }
  install_scan_tree(shared, std::move(result->first), elapsed);
  // The MFT route passes the journal from its stats; the walk route passes none.
  after_scan(state, job.shared, job.scan_id, stats.journal);
  return true;
}

void scan_thread(AppState& state, ScanJob job, std::future<void> go) {
  name_this_thread("scan");
  try {
    // Blocks until the starter sets the promise; a promise destroyed unset throws future_error
    // here.
    go.get();
  } catch (const std::future_error&) {
    return;  // the start was abandoned before the scan became current
  }
  if (job.use_mft && mft_route(state, job)) return;
  ScanSummary summary = walk_scan(job.shared, job.native_root, job.options);
  log_line("scan", scan_summary_text(summary, job.options.rate != 0));
  // A cancelled walk skips after_scan; the MFT route calls it on every successful read.
  if (!summary.cancelled) after_scan(state, job.shared, job.scan_id, std::nullopt);
}

void progress_thread(EventSink* sink, uint64_t scan_id, std::shared_ptr<ScanShared> scan,
                     ProgressContext context) {
  name_this_thread("scan-progress");
  // Progress must keep flowing while the walk keeps every processor busy; refused without privilege.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
  auto previous_time = Clock::now();
  uint64_t previous_files = 0;
  uint64_t tick = 0;
  uint64_t work_done_shown = 0;
  double rate = 0;
  while (true) {
    const bool done = scan->done.load(std::memory_order_relaxed);
    const uint64_t files = scan->files.load(std::memory_order_relaxed);
    const auto now = Clock::now();
    // dt is floored at 1 ms so the rate never divides by zero.
    const double dt = std::max(std::chrono::duration<double>(now - previous_time).count(), 0.001);
    rate = smoothed_rate(tick == 0, rate, files, previous_files, dt);
    // The final event replaces the smoothed rate with the overall average, e.g. 120000 files in
    // 4000 ms gives 30000 per second.
    if (done) rate = static_cast<double>(files) / std::max(progress_elapsed_ms(*scan, true) / 1000.0, 0.001);
    previous_time = now;
    ++tick;
    ScanProgress p = build_scan_progress(scan_id, *scan, rate, tick, context);
    // workDone never goes backwards between events, even if a later sample reads lower.
    p.workDone = std::max(p.workDone, work_done_shown);
    work_done_shown = p.workDone;
    // Logs on ticks 1, 9, 17 and so on: the first event and every eighth after it.
    if (tick % 8 == 1) log("scan", "{:.1f} s: {} files, {} folders", p.elapsedMs / 1000.0, p.files, p.dirs);
    if (sink) sink->emit("scan-progress", scan_progress_json(p));
    if (done) return;
    // The scan's end cuts the wait short: its final event follows the walk at once.
    scan_wait_done(*scan, kProgressInterval);
    // Updated only after the wait, so the next iteration measures the files added during that
    // interval.
    previous_files = files;
  }
}

}  // namespace

bool progress_is_slow(std::string_view mode, std::string_view storage, double elapsed_ms, uint64_t files) {
  // Only the folder walk can be slow: on "hdd" always, otherwise after 8 s below 60000 files per
  // second, e.g. 400000 files in 10 s is 40000 per second and counts as slow.
  if (mode != "walk") return false;
  if (storage == "hdd") return true;
  const double secs = elapsed_ms / 1000.0;
  return secs > 8.0 && static_cast<double>(files) / secs < 60000.0;
}

double progress_elapsed_ms(const ScanShared& scan, bool done) {
  // Once done, the recorded elapsed_us fixes the final time; before that it is measured live from
  // start.
  if (done) return static_cast<double>(scan.elapsed_us.load(std::memory_order_relaxed)) / 1000.0;
  return std::chrono::duration<double, std::milli>(Clock::now() - scan.start).count();
}

double smoothed_rate(bool first, double previous, uint64_t files, uint64_t previous_files, double dt_s) {
  const double instant =
      files > previous_files ? static_cast<double>(files - previous_files) / std::max(dt_s, 0.001) : 0.0;
  // With a previous rate of 1000 and 500 new files in 0.25 s, instant is 2000 and the result is
  // 1500; a tick with no new files halves the rate.
  return first ? instant : 0.5 * instant + 0.5 * previous;
}

ScanProgress build_scan_progress(uint64_t scan_id, ScanShared& scan, double rate, uint64_t tick,
                                 const ProgressContext& context) {
  ScanProgress p;
  p.scanId = scan_id;
  p.root = scan.root;
  p.files = scan.files.load(std::memory_order_relaxed);
  p.dirs = scan.dirs.load(std::memory_order_relaxed);
  p.bytes = scan.bytes.load(std::memory_order_relaxed);
  p.alloc = scan.alloc.load(std::memory_order_relaxed);
  p.errors = scan.errors.load(std::memory_order_relaxed);
  p.filesPerSec = rate;
  p.tick = tick;
  p.mode = context.mode;
  p.lowLoad = context.low_load;
  p.scannedAt = context.scanned_at;
  {
    // Holding current_lock reads current and these fields together, consistent with mft_progress,
    // which writes current under the same lock.
    std::lock_guard guard(scan.current_lock);
    p.current = scan.current;
    p.excluded = scan.excluded.load(std::memory_order_relaxed);
    p.workTotal = scan.work_total.load(std::memory_order_relaxed);
    const uint64_t work_done = scan.work_done.load(std::memory_order_relaxed);
    p.done = scan.done.load(std::memory_order_relaxed);
    p.cancelled = scan.cancelled.load(std::memory_order_relaxed);
    p.lost = scan.lost.load(std::memory_order_relaxed);
    // In "mft" mode the work is bytes of the file table read; otherwise allocated bytes stand for
    // the work done.
    p.workDone = context.mode == "mft" ? work_done : p.alloc;
    p.elapsedMs = progress_elapsed_ms(scan, p.done);
    p.slow = progress_is_slow(context.mode, context.storage, p.elapsedMs, p.files);
  }
  return p;
}

std::string scan_progress_json(const ScanProgress& p) {
  JsonObjectWriter w;
  json_entry_u64(w, "scanId", p.scanId);
  json_entry_string(w, "root", p.root);
  json_entry_u64(w, "files", p.files);
  json_entry_u64(w, "dirs", p.dirs);
  json_entry_u64(w, "bytes", p.bytes);
  json_entry_u64(w, "alloc", p.alloc);
  json_entry_u64(w, "errors", p.errors);
  json_entry_f64(w, "elapsedMs", p.elapsedMs);
  json_entry_f64(w, "filesPerSec", p.filesPerSec);
  json_entry_string(w, "current", p.current);
  json_entry_bool(w, "done", p.done);
  json_entry_bool(w, "cancelled", p.cancelled);
  json_entry_u64(w, "tick", p.tick);
  json_entry_string(w, "mode", p.mode);
  json_entry_bool(w, "lowLoad", p.lowLoad);
  json_entry_u64_or_null(w, "scannedAt", p.scannedAt);
  json_entry_bool(w, "slow", p.slow);
  json_entry_u64(w, "excluded", p.excluded);
  json_entry_bool(w, "lost", p.lost);
  json_entry_u64(w, "workDone", p.workDone);
  json_entry_u64(w, "workTotal", p.workTotal);
  return std::move(w).finish();
}

std::expected<void, std::string> start_progress_thread(EventSink* sink, uint64_t scan_id,
                                                       std::shared_ptr<ScanShared> scan,
                                                       ProgressContext context) {
  running_scans_add(1);
  try {
    std::thread([sink, scan_id, scan = std::move(scan), context = std::move(context)]() mutable {
      RunningScanMark mark;
      progress_thread(sink, scan_id, std::move(scan), std::move(context));
    }).detach();
  } catch (const std::system_error& e) {
    running_scans_add(-1);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void mft_progress(ScanShared& scan, uint64_t bytes_read, uint64_t total) {
  scan.work_total.store(total, std::memory_order_relaxed);
  uint64_t seen = scan.work_done.load(std::memory_order_relaxed);
  // Raises work_done only upward: the loop stops once seen is at least bytes_read, and a failed
  // compare_exchange_weak reloads seen, so concurrent callbacks cannot lower it.
  while (seen < bytes_read && !scan.work_done.compare_exchange_weak(seen, bytes_read)) {
  }
  std::lock_guard guard(scan.current_lock);
  // Both figures are in units of 1073741824 bytes with one decimal, e.g. 536870912 of 2147483648
  // bytes shows 0.5 / 2.0.
  scan.current =
      fmt::format("正在讀取磁碟目錄表 {:.1f} / {:.1f} GB", static_cast<double>(bytes_read) / 1073741824.0,
                  static_cast<double>(total) / 1073741824.0);
}

std::expected<void, std::string> start_scan_thread(AppState& state, ScanJob job, std::future<void> go) {
  running_scans_add(1);
  try {
    // state is captured by reference, so it must outlive the detached scan thread.
    std::thread([&state, job = std::move(job), go = std::move(go)]() mutable {
      RunningScanMark mark;
      scan_thread(state, std::move(job), std::move(go));
    }).detach();
  } catch (const std::system_error& e) {
    running_scans_add(-1);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

uint64_t scan_threads_running() {
  std::lock_guard guard(running_scans().lock);
  return running_scans().count;
}

bool wait_scan_threads_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(running_scans().lock);
  // False when the timeout passes with threads still counted; true as soon as the count reaches 0.
  return running_scans().changed.wait_for(lock, timeout, [] { return running_scans().count == 0; });
}

}  // namespace kv::app
