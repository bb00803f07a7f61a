// The threads of a running scan: "scan" walks the folders and hands a finished scan to its
// follow-up; "scan-progress" samples the scan record every 120 ms and emits "scan-progress".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.h"
#include "core/model/scanrec.h"

namespace kv::app {

struct AppState;

struct ProgressContext {
  std::optional<uint64_t> scanned_at;  // a scan loaded from its index file
  std::string mode;                    // "mft", "walk" or "saved"
  std::string storage;                 // "hdd", "ssd", "unknown"; empty for "saved"
  bool low_load = false;
};

struct ScanProgress {
  uint64_t scanId = 0;
  std::string root;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  uint64_t alloc = 0;
  uint64_t errors = 0;
  double elapsedMs = 0;
  double filesPerSec = 0;
  std::string current;
  bool done = false;
  bool cancelled = false;
  uint64_t tick = 0;
  std::string mode;
  bool lowLoad = false;
  std::optional<uint64_t> scannedAt;
  bool slow = false;
  uint64_t excluded = 0;
  bool lost = false;
  uint64_t workDone = 0;
  uint64_t workTotal = 0;
};

inline constexpr std::chrono::milliseconds kProgressInterval{120};

// Only a walk is ever slow: on a spinning disk at once, elsewhere after 8 s below 60,000 files/s.
bool progress_is_slow(std::string_view mode, std::string_view storage, double elapsed_ms, uint64_t files);
// "elapsedMs": the final duration once done, else the time since the record was made.
double progress_elapsed_ms(const ScanShared& scan, bool done);
// The rate the progress thread reports: halfway between the last one and the latest interval's.
double smoothed_rate(bool first, double previous, uint64_t files, uint64_t previous_files, double dt_s);

ScanProgress build_scan_progress(uint64_t scan_id, ScanShared& scan, double rate, uint64_t tick,
                                 const ProgressContext& context);
std::string scan_progress_json(const ScanProgress& p);

// Detached; the sink must outlive the scan (the window's and the test host's live as long as the
// process). Null sink: the thread still runs and logs. Fails with the system's text.
std::expected<void, std::string> start_progress_thread(EventSink* sink, uint64_t scan_id,
                                                       std::shared_ptr<ScanShared> scan,
                                                       ProgressContext context);

// The reader of a volume's file table reports from several threads, out of order; the figure it
// leaves is the largest seen, so "workDone" never moves backwards.
void mft_progress(ScanShared& scan, uint64_t bytes_read, uint64_t total);

// Starts the detached "scan" thread, which waits until `go` is made ready (or dropped: then it
// ends at once) before it touches the disk. Fails with the system's text, starting nothing.
std::expected<void, std::string> start_scan_thread(AppState& state, ScanJob job, std::future<void> go);

// Scan and progress threads still running, follow-up included; tests wait for 0 before letting
// the state and the event sink go.
uint64_t scan_threads_running();
bool wait_scan_threads_idle(std::chrono::milliseconds timeout);

}  // namespace kv::app
