/*
 * Tests the shared app state. Scan ids start at one and stay unique across threads. Each scan has
 * its own tree lock, and slow waits or holds on it are reported on stderr. The last test shows how
 * installing or cancelling a scan affects sessions already held. new_scan builds a bare ScanShared
 * with a root and the next id, and install_scan makes it current. A TreeGuard from lock_tree holds
 * the lock of one scan only; when built from a shared pointer it also keeps that scan alive.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/support.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// Takes the id from state, so ids follow the order of new_scan calls.
LoadedScan new_scan(AppState& state, std::string root) {
  auto shared = std::make_shared<ScanShared>();
  shared->root = std::move(root);
  return {shared, take_scan_id(state)};
}

TEST(AppState, NoScanGivesTheNoScanText) {
  AppState state;
  auto s = current_session(state);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "尚未掃描");
  // Cancelling with nothing loaded reports false.
  EXPECT_FALSE(cancel_current_scan(state));
}

TEST(AppState, ScanIdsCountFromOne) {
  AppState state;
  EXPECT_EQ(take_scan_id(state), 1u);
  EXPECT_EQ(take_scan_id(state), 2u);
  EXPECT_EQ(take_scan_id(state), 3u);
}

// Four threads take 1000 ids each. Once sorted, no two neighbours are equal, so all 4000 values
// differ; running from 1 to 4000, they are exactly 1 to 4000 with no gaps.
TEST(AppState, ConcurrentScanIdsNeverRepeat) {
  AppState state;
  std::vector<std::future<std::vector<uint64_t>>> parts;
  for (int t = 0; t < 4; ++t) {
    parts.push_back(std::async(std::launch::async, [&] {
      std::vector<uint64_t> ids;
      for (int i = 0; i < 1000; ++i) ids.push_back(take_scan_id(state));
      return ids;
    }));
  }
  std::vector<uint64_t> all;
  for (auto& p : parts) {
    auto ids = p.get();
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 4000u);
}

TEST(TreeLock, ReportsOnlyWaitsAndHoldsOverTwentyMs) {
  // Exactly 20 ms is not reported; only longer times are.
  EXPECT_EQ(lock_wait_text("children", 20ms), std::nullopt);
  EXPECT_EQ(lock_hold_text("children", 20ms), std::nullopt);
  EXPECT_EQ(lock_wait_text("children", 20ms + 400us), "children waited 20.4 ms for the index lock");
  // Times keep one decimal, so 20 ms plus 1 ns shows as 20.0.
  EXPECT_EQ(lock_wait_text("children", 20ms + 1ns), "children waited 20.0 ms for the index lock");
  EXPECT_EQ(lock_hold_text("treemap", 1500ms), "treemap held the index lock 1500.0 ms");
  EXPECT_EQ(lock_hold_text("treemap", 3s + 250ms), "treemap held the index lock 3250.0 ms");
}

TEST(TreeLock, SecondHolderWaitsAndBothAreNamed) {
  auto scan = std::make_shared<ScanShared>();
  std::string out;
  {
    test::StderrCapture capture;
    std::promise<void> holding;
    // The first thread holds the lock 60 ms, past the 20 ms limit, so its hold and the second
    // holder's wait are both long.
    std::thread first([&] {
      TreeGuard g = lock_tree(*scan, "children");
      // Signals only once the lock is held, so the main thread's lock below has to wait.
      holding.set_value();
      std::this_thread::sleep_for(60ms);
    });
    holding.get_future().wait();
    {
      TreeGuard g = lock_tree(*scan, "treemap");
      EXPECT_EQ(g.holder(), "treemap");
    }
    // Joined before reading, so the first guard's hold message has been written.
    first.join();
    out = capture.text();
  }
  // Each message carries its own holder's name: the waiter's wait and the first holder's hold,
  // never the other way round.
  EXPECT_NE(out.find(" ms [ipc] treemap waited "), std::string::npos) << out;
  EXPECT_NE(out.find(" ms [ipc] children held the index lock "), std::string::npos) << out;
  EXPECT_EQ(out.find("children waited"), std::string::npos) << out;
  EXPECT_EQ(out.find("treemap held"), std::string::npos) << out;
}

TEST(TreeLock, ShortHoldWritesNothingAndReleases) {
  auto scan = std::make_shared<ScanShared>();
  std::string out;
  {
    test::StderrCapture capture;
    { TreeGuard g = lock_tree(*scan, "node_info"); }
    out = capture.text();
  }
  EXPECT_EQ(out, "");
  // The guard's end released the lock, so try_lock succeeds.
  EXPECT_TRUE(scan->tree_lock.try_lock());
  scan->tree_lock.unlock();
}

TEST(AppState, ReplacingAScanCancelsTheOldOneWhileHoldersKeepTheirTree) {
  AppState state;
  // The first id of this state is 1.
  install_scan(state, new_scan(state, "/first"));
  auto held = current_session(state);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->scan_id, 1u);
  // Built from the shared pointer, this guard shares ownership of the first scan.
  TreeGuard old_guard = lock_tree(held->shared, "dupes_start");
  std::weak_ptr<ScanShared> weak = held->shared;

  // Installing the second scan cancels the first.
  install_scan(state, new_scan(state, "/second"));
  EXPECT_TRUE(held->shared->cancelled.load());
  auto now = current_session(state);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->scan_id, 2u);
  EXPECT_EQ(now->shared->root, "/second");
  EXPECT_FALSE(now->shared->cancelled.load());
  {
    // The new scan's tree is not blocked by the old scan's holder.
    TreeGuard g = lock_tree(*now->shared, "children");
    EXPECT_EQ(&g.scan(), now->shared.get());
  }
  EXPECT_EQ(old_guard.scan().root, "/first");
  EXPECT_EQ(&old_guard.tree(), &held->shared->tree);

  // Cancel marks the current scan cancelled and returns true.
  EXPECT_TRUE(cancel_current_scan(state));
  EXPECT_TRUE(now->shared->cancelled.load());
  EXPECT_EQ(current_session(state)->scan_id, 2u);  // cancelling leaves it loaded

  // The guard alone keeps the replaced record alive until it ends.
  held->shared.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(old_guard.scan().root, "/first");
  { TreeGuard done = std::move(old_guard); }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kv::app
