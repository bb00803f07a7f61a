/*
 * Holds the loaded-scan slot of the shared state and the per-scan tree lock. current_session,
 * install_scan and cancel_current_scan touch the slot only under current_lock, and lock_tree waits
 * for a tree lock without holding it. The TreeGuard it returns logs waits and holds over 20 ms to
 * "ipc" and releases the lock when it ends.
 */
#include "app/state.h"

#include <filesystem>

#include "app/datadir.h"
#include "app/log.h"
#include "core/views/tags.h"

namespace kv::app {

namespace {

bool over_threshold(std::chrono::nanoseconds d) {
  return d > std::chrono::milliseconds(20);
}

double as_ms(std::chrono::nanoseconds d) {
  auto ns = d.count();
  // Seconds and the nanosecond remainder are converted apart, so large counts keep their fraction:
  // 1,234,567,890 ns gives 1000 + 234.56789 = 1234.56789 ms.
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>(ns % 1'000'000'000) / 1e6;
}

}  // namespace

TagStore& app_tag_store() {
  static std::once_flag once;
  TagStore& store = tag_store();
  std::call_once(once, [&] {
    std::lock_guard guard(store.lock);
    // path_of calls active_data_dir on each use, so the path follows the data folder current at
    // that time. The once flag keeps later calls from setting it again.
    store.path_of = [] { return std::filesystem::path(active_data_dir()) / "tags.json"; };
  });
  return store;
}

std::expected<LoadedScan, std::string> current_session(AppState& state) {
  std::lock_guard guard(state.current_lock);
  if (!state.current) return std::unexpected(std::string(kNoScanText));
  return *state.current;
}

uint64_t take_scan_id(AppState& state) {
  // fetch_add answers the value before the increment, so the first id is 1.
  return state.next_scan_id.fetch_add(1) + 1;
}

void install_scan(AppState& state, LoadedScan scan) {
  std::shared_ptr<ScanShared> old;
  {
    std::lock_guard guard(state.current_lock);
    if (state.current) {
      old = std::move(state.current->shared);
      // Holders of the replaced record see the flag through their own reference.
      if (old) old->cancelled.store(true);
    }
    state.current = std::move(scan);
  }
  // `old` is released here, outside the slot lock: the last reference may free a large tree.
}

bool cancel_current_scan(AppState& state) {
  std::lock_guard guard(state.current_lock);
  if (!state.current || !state.current->shared) return false;
  state.current->shared->cancelled.store(true);
  return true;
}

std::optional<std::string> lock_wait_text(std::string_view holder, std::chrono::nanoseconds wait) {
  if (!over_threshold(wait)) return std::nullopt;
  return fmt::format("{} waited {:.1f} ms for the index lock", holder, as_ms(wait));
}

std::optional<std::string> lock_hold_text(std::string_view holder, std::chrono::nanoseconds hold) {
  if (!over_threshold(hold)) return std::nullopt;
  return fmt::format("{} held the index lock {:.1f} ms", holder, as_ms(hold));
}

TreeGuard lock_tree(ScanShared& scan, std::string_view holder) {
  auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lock(scan.tree_lock);
  // The tag refresh runs under the lock and before t1, so the logged wait includes it. The hold is
  // timed from after the log line.
  tree_tags_refresh(scan.tree, app_tag_store());
  auto t1 = std::chrono::steady_clock::now();
  if (auto text = lock_wait_text(holder, t1 - t0)) log_line("ipc", *text);
  return TreeGuard(holder, scan, std::move(lock), std::chrono::steady_clock::now());
}

TreeGuard lock_tree(std::shared_ptr<ScanShared> scan, std::string_view holder) {
  TreeGuard guard = lock_tree(*scan, holder);
  // The guard owns a reference from here on, so the record and the mutex it locked outlive the
  // lock.
  guard.keep_ = std::move(scan);
  return guard;
}

TreeGuard::~TreeGuard() {
  if (!lock_.owns_lock()) return;  // moved from
  if (auto text = lock_hold_text(holder_, std::chrono::steady_clock::now() - acquired_at_))
    log_line("ipc", *text);
  lock_.unlock();
}

}  // namespace kv::app
