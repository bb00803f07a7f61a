// The application state every command shares (launch options, loaded scan, scan ids, caches)
// and the tree lock: current_session fetches the loaded scan, lock_tree guards its tree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dupeslots.h"
#include "app/options.h"
#include "core/model/diff.h"
#include "core/model/order.h"
#include "core/model/scanrec.h"

namespace kv {
struct TagStore;
struct SuggestResult;  // the suggestion computation's result, defined with it
}  // namespace kv

namespace kv::app {

inline constexpr std::string_view kNoScanText = "尚未掃描";

struct LoadedScan {
  std::shared_ptr<ScanShared> shared;
  uint64_t scan_id = 0;
};

struct SuggestCache {
  struct Entry {
    uint64_t scan_id;
    uint64_t generation;
    uint64_t tag_changes;  // tag-store change counter last applied to the tree
    std::shared_ptr<const SuggestResult> result;
  };
  std::mutex lock;  // taken only while holding the scan's tree lock
  std::optional<Entry> entry;
};

// The comparison of the last finished scan with the previous scan of its root, as the follow-up of
// that scan left it; `scan_changes` shows it only while that scan is the loaded one.
struct ScanChangesSlot {
  std::mutex lock;                  // held only for a copy or a write
  std::optional<uint64_t> scan_id;  // none until the first follow-up writes the slot
  ScanChangesState state = ScanChangesState::None;
  uint64_t prev_at = 0;
  uint64_t prev_bytes = 0;
  std::optional<TreeDiff> diff;  // held only in state Ready
};

struct AppState {
  LaunchOptions launch;  // never changes after start-up
  SuggestCache suggest_cache;
  std::mutex current_lock;  // held only for a copy or a swap, never while a tree lock is awaited
  std::optional<LoadedScan> current;
  std::atomic<uint64_t> next_scan_id{0};
  ViewCache view_cache;  // taken only while holding the scan's tree lock
  ScanChangesSlot scan_changes;
  JobSlots jobs;  // duplicate and similar-media searches

  explicit AppState(LaunchOptions options = {}) : launch(std::move(options)) {}
};

// The process-wide tag store, reading and writing tags.json in the active data folder.
TagStore& app_tag_store();

// The loaded scan, or "尚未掃描".
std::expected<LoadedScan, std::string> current_session(AppState& state);
// The id for a new scan: 1 for the first of the process, never repeated.
uint64_t take_scan_id(AppState& state);
// Makes `scan` the loaded one; the replaced record is flagged cancelled and stays alive for
// those still holding it.
void install_scan(AppState& state, LoadedScan scan);
// Flags the loaded scan cancelled and leaves it in place; false when none is loaded.
bool cancel_current_scan(AppState& state);

// Proof of holding one scan's tree lock; ending its life releases the lock (and logs a long hold).
class TreeGuard {
 public:
  TreeGuard(TreeGuard&&) noexcept = default;
  TreeGuard& operator=(TreeGuard&&) = delete;
  ~TreeGuard();

  Tree& tree() { return scan_->tree; }
  const Tree& tree() const { return scan_->tree; }
  ScanShared& scan() { return *scan_; }
  std::string_view holder() const { return holder_; }

 private:
  friend TreeGuard lock_tree(ScanShared& scan, std::string_view holder);
  friend TreeGuard lock_tree(std::shared_ptr<ScanShared> scan, std::string_view holder);
  TreeGuard(std::string_view holder, ScanShared& scan, std::unique_lock<std::mutex> lock,
            std::chrono::steady_clock::time_point acquired_at)
      : holder_(holder), scan_(&scan), lock_(std::move(lock)), acquired_at_(acquired_at) {}

  std::string_view holder_;           // a fixed text naming the command or job
  std::shared_ptr<ScanShared> keep_;  // set when the guard itself keeps the record alive
  ScanShared* scan_;
  std::unique_lock<std::mutex> lock_;
  std::chrono::steady_clock::time_point acquired_at_;
};

// Waits for the tree lock without a time-out; `holder` must outlive the guard (a literal).
// With a reference the caller keeps the record alive; with a shared pointer the guard does.
TreeGuard lock_tree(ScanShared& scan, std::string_view holder);
TreeGuard lock_tree(std::shared_ptr<ScanShared> scan, std::string_view holder);

// The "[ipc]" line texts for a wait or hold longer than 20 ms; none at or below it.
std::optional<std::string> lock_wait_text(std::string_view holder, std::chrono::nanoseconds wait);
std::optional<std::string> lock_hold_text(std::string_view holder, std::chrono::nanoseconds hold);

}  // namespace kv::app
