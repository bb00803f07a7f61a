/*
 * Tests the mount-table side of scanning: parsing a fixture mountinfo into a deduplicated, ordered
 * drive list with kinds, resolving a scan root to its mount, lexical path normalising, choosing a
 * path's volume key, and reading volume info under a deadline. Volume info is served by per-volume
 * worker threads. BlockingProbe replaces the real probe so tests can hang a worker, count probes,
 * and watch workers start, share work and retire when idle. ProbeReset has to outlive each such
 * test's calls so that the hook and the idle timeout are put back.
 */
#include "core/scan/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/mount_fixture.h"

namespace kv {
namespace {

using namespace mountfix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives come back ordered by root, and a mount point seen twice is listed once; here the letter
// is the mount point itself.
TEST(Drives, ListFromAFixtureMountTable) {
  FakeSystem sys;
  write_file(sys.tmp.path / "mountinfo", kMountinfo);
  auto mounts = read_mountinfo((sys.tmp.path / "mountinfo").string());
  ASSERT_TRUE(mounts.has_value());
  auto drives = list_drives(*mounts, sys.roots);
  std::vector<std::pair<std::string, std::string>> got;
  for (const DriveEntry& d : drives) {
    EXPECT_EQ(d.root, d.letter);
    got.emplace_back(d.root, d.kind);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"/", "fixed"},
      {"/data", sys.mknod_failed ? "unknown" : "fixed"},
      {"/home", "fixed"},  // mounted twice, listed once
      {"/media/card", "removable"},
      {"/media/cdrom", "cdrom"},
      {"/media/reader", "removable"},
      {"/media/usb stick", "removable"},
      {"/mnt/nas", "network"},
      {"/mnt/remote", "network"},
      {"/mnt/share", "network"},
      {"/srv/image", "cdrom"},
      {"/tmp", "ram"},
  };
  EXPECT_EQ(got, want);
}

TEST(Drives, ScanRootIsResolvedFromOneMountTable) {
  FakeSystem sys;
  write_file(sys.tmp.path / "mountinfo", kMountinfo);
  auto mounts = read_mountinfo((sys.tmp.path / "mountinfo").string());
  ASSERT_TRUE(mounts.has_value());
  struct Case {
    const char* path;
    const char* root;
    const char* mount;
    bool network;
    bool whole;
  };
  for (const Case& c : {Case{"/home/", "/home", "/home", false, true},
                        Case{"/data/../home/ann", "/home/ann", "/home", false, false},
                        Case{"/mnt/nas/photos", "/mnt/nas/photos", "/mnt/nas", true, false},
                        Case{"/", "/", "/", false, true}}) {
    SCOPED_TRACE(c.path);
    // The path is normalised before matching, so "/data/../home/ann" resolves under /home;
    // whole_volume holds only when the root is the mount point itself, and network follows the
    // mount's kind.
    ScanRootInfo info = resolve_scan_root(c.path, *mounts);
    EXPECT_EQ(info.root, c.root);
    ASSERT_TRUE(info.drive.has_value());
    EXPECT_EQ(info.drive->root, c.mount);
    EXPECT_EQ(info.network, c.network);
    EXPECT_EQ(info.whole_volume, c.whole);
  }
  // An empty path resolves to no drive at all.
  EXPECT_FALSE(resolve_scan_root("", *mounts).drive.has_value());
}

TEST(Drives, LiveListHoldsTheRootAndNoPseudoFileSystems) {
  auto drives = list_drives();
  ASSERT_FALSE(drives.empty());
  // The live list starts with "/" and leaves out pseudo file systems such as /proc and /sys.
  EXPECT_EQ(drives.front().root, "/");
  for (const DriveEntry& d : drives) {
    EXPECT_NE(d.root, "/proc");
    EXPECT_NE(d.root, "/sys");
  }
}

TEST(Drives, NormalisePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {"/", "/"},        {"//", "/"},     {"/a/b/", "/a/b"},   {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"}, {"/照片/", "/照片"},
  };
  // Normalising is lexical: duplicate slashes, "." and a trailing slash are removed, and ".."
  // drops the folder before it but never climbs past "/".
  for (const Case& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
  // A relative path is taken from the current folder.
  EXPECT_EQ(normalise_path("rel"), normalise_path(fs::current_path().string() + "/rel"));
}

TEST(Drives, VolumeKeyAndDriveOfPath) {
  // The fixture's mounts are deduplicated first, and then a mount point with a non-ASCII name is
  // added.
  auto mounts = unique_mount_points(parse_mountinfo(kMountinfo));
  mounts.push_back(MountEntry{8, 5, "/", "/mnt/é", "ext4", "/dev/sda5"});
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/home/ann/x", "/home"},
      {"/home", "/home"},
      {"/home/", "/home"},
      {"/homework", "/"},
      {"/media/usb stick/DCIM", "/media/usb stick"},
      {"/mnt/é/x", "/mnt/é"},
      {"/mnt/éclair", "/"},  // shares the bytes of "é" but not the folder
      {"/mnt/\xc3", "/"},    // half of "é" is no prefix of it
      {"", ""},              // shorter than any key: unchanged
      {"C", "C"},
      {"relative/x", "relative/x"},
  };
  // The key is the longest mount point that prefixes the path at a folder boundary, so /homework
  // and /mnt/éclair fall back to "/" and a cut multibyte character matches nothing; an empty path
  // or one not starting with "/" comes back as it is.
  for (const Case& c : cases) EXPECT_EQ(volume_key(c.path, mounts), c.key) << c.path;

  FakeSystem sys;
  // drive_of_path gives the full drive entry of the mount holding the path, here the NAS mount
  // with kind network.
  auto nas = drive_of_path("/mnt/nas/photos/2024", mounts, sys.roots);
  ASSERT_TRUE(nas.has_value());
  EXPECT_EQ(nas->root, "/mnt/nas");
  EXPECT_EQ(nas->kind, "network");
  EXPECT_FALSE(drive_of_path("", mounts).has_value());
  // The second argument set to true makes any path count as network.
  EXPECT_TRUE(is_network_path("/mnt/share/docs", false, mounts));
  EXPECT_FALSE(is_network_path("/home/ann", false, mounts));
  EXPECT_TRUE(is_network_path("/home/ann", true, mounts));
}

TEST(Volumes, InfoOfTheTemporaryFolder) {
  TempDir tmp;
  std::string path = tmp.path.string();
  // The trailing slash is dropped from the root. total is blocks times the fragment size, or times
  // the block size when the fragment size is zero, and cluster is that same unit.
  VolumeInfo v = volume_info_with_deadline(path + "/", 2s);
  EXPECT_EQ(v.root, path);
  EXPECT_EQ(v.letter, volume_key(path));
  EXPECT_TRUE(v.ready);
  EXPECT_FALSE(v.timed_out);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(path.c_str(), &sv), 0);
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  EXPECT_EQ(v.total, uint64_t(sv.f_blocks) * unit);
  EXPECT_EQ(v.cluster, unit);
  auto mounts = current_mounts();
  const MountEntry* m = mount_of_path(mounts, path);
  ASSERT_NE(m, nullptr);
  // fs and kind must match the mount that holds the folder, found here separately through
  // current_mounts.
  EXPECT_EQ(v.fs, m->fs_type);
  EXPECT_EQ(v.kind, mount_drive_kind(*m));
}

TEST(Volumes, MissingFolderIsNotReadyButAnswers) {
  TempDir tmp;
  // A missing folder still answers at once: not ready, not timed out, every size zero and every
  // text empty.
  VolumeInfo v = volume_info_with_deadline((tmp.path / "gone").string(), 2s);
  EXPECT_FALSE(v.ready);
  EXPECT_FALSE(v.timed_out);
  EXPECT_EQ(v.total, 0u);
  EXPECT_EQ(v.free, 0u);
  EXPECT_EQ(v.cluster, 0u);
  EXPECT_EQ(v.label, "");
  EXPECT_EQ(v.fs, "");
  // An empty path also answers, with kind unknown.
  VolumeInfo empty = volume_info_with_deadline("", 2s);
  EXPECT_FALSE(empty.ready);
  EXPECT_EQ(empty.kind, "unknown");
}

// True while a worker thread exists for that volume key.
bool has_worker(const std::string& key) {
  auto v = volume_worker_stats().volumes;
  return std::find(v.begin(), v.end(), key) != v.end();
}

// A probe that blocks until released, counting calls and the most probes running at once.
struct BlockingProbe {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  int running = 0;
  int most_running = 0;

  // Installs one probe for every volume; the lambda holds the shared pointer, so the probe state
  // lives as long as the hook, even after the test's own pointer is gone.
  static std::shared_ptr<BlockingProbe> install() {
    auto p = std::make_shared<BlockingProbe>();
    set_volume_probe_for_tests([p](const MountEntry& volume, const std::string& root) {
      std::unique_lock lk(p->m);
      ++p->calls;
      // running counts probes inside the wait, and most_running keeps its peak, which shows
      // whether two probes ever overlapped.
      p->most_running = std::max(p->most_running, ++p->running);
      // The 20 s bound keeps a worker from hanging forever if a test fails before release.
      p->cv.wait_for(lk, 20s, [&] { return p->released; });
      --p->running;
      VolumeInfo v;
      v.root = root;
      v.letter = volume.mount_point;
      v.kind = "fixed";
      v.ready = true;
      v.label = "probed";
      return v;
    });
    return p;
  }
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  int call_count() {
    std::lock_guard lk(m);
    return calls;
  }
};

struct ProbeReset {
  std::shared_ptr<BlockingProbe> probe;
  // Release comes first so that a worker still blocked in the probe can finish; then the real
  // probe and the one-minute idle timeout are restored for later tests.
  ~ProbeReset() {
    probe->release();
    set_volume_probe_for_tests({});
    set_volume_worker_idle_for_tests(std::chrono::minutes(1));
  }
};

TEST(Volumes, HungProbeAnswersTimedOutAndTheNextCallReusesTheWorker) {
  TempDir tmp;
  auto probe = BlockingProbe::install();
  ProbeReset reset{probe};
  std::string path = tmp.path.string();
  std::string key = volume_key(path);
  auto before = volume_worker_stats();

  // 200 ms is far shorter than the blocked probe, so the call gives up and answers with what it
  // knows without the probe: root, key and kind, but no label or sizes.
  VolumeInfo v = volume_info_with_deadline(path, 200ms);
  EXPECT_TRUE(v.timed_out);
  EXPECT_FALSE(v.ready);
  EXPECT_EQ(v.root, path);
  EXPECT_EQ(v.letter, key);
  EXPECT_FALSE(v.kind.empty());
  EXPECT_EQ(v.label, "");
  EXPECT_EQ(v.total, 0u);
  // A worker left idle by an earlier request may serve it; otherwise one is started.
  auto after_first = volume_worker_stats();
  // started counts every worker ever created, so this call adds at most one.
  EXPECT_LE(after_first.started, before.started + 1);
  EXPECT_TRUE(has_worker(key));

  // Another folder on the same volume goes to the same worker, which is still stuck.
  fs::create_directory(tmp.path / "sub");
  // sub has the same volume key, so this request joins the stuck worker's queue instead of
  // starting another worker.
  VolumeInfo again = volume_info_with_deadline((tmp.path / "sub").string(), 200ms);
  EXPECT_TRUE(again.timed_out);
  EXPECT_EQ(volume_worker_stats().started, after_first.started);
  EXPECT_EQ(probe->call_count(), 1);  // the second request waits behind the hung probe

  probe->release();
  // After release the worker finishes the first probe, drops the expired queued request and probes
  // this one, so the count reaches two with no new worker.
  VolumeInfo answered = volume_info_with_deadline(path, 10s);
  EXPECT_FALSE(answered.timed_out);
  EXPECT_EQ(answered.label, "probed");
  EXPECT_EQ(volume_worker_stats().started, after_first.started);
  // The request queued behind the hang had expired and was dropped unprobed.
  EXPECT_EQ(probe->call_count(), 2);
}

TEST(Volumes, ConcurrentCallersOfASlowVolumeShareOneProbe) {
  TempDir tmp;
  auto probe = BlockingProbe::install();
  ProbeReset reset{probe};
  std::string path = tmp.path.string();
  std::atomic<int> timed_out{0};
  std::vector<std::thread> callers;
  // Four threads ask about the same volume at once, each with a 300 ms deadline, while the probe
  // is blocked.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (volume_info_with_deadline(path, 300ms).timed_out) ++timed_out;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(timed_out.load(), 4);
  // All four time out on a single probe call: callers of a volume with a probe in flight share it
  // instead of adding probes.
  EXPECT_EQ(probe->call_count(), 1);
  probe->release();
  EXPECT_FALSE(volume_info_with_deadline(path, 10s).timed_out);
  // most_running is written by the worker under m, so it is read under the same lock.
  std::lock_guard lk(probe->m);
  EXPECT_EQ(probe->most_running, 1);
}

TEST(Volumes, IdleWorkerEnds) {
  TempDir tmp;
  auto probe = BlockingProbe::install();
  ProbeReset reset{probe};
  probe->release();
  std::string path = tmp.path.string();
  std::string key = volume_key(path);
  ASSERT_FALSE(volume_info_with_deadline(path, 10s).timed_out);
  ASSERT_TRUE(has_worker(key));
  auto before = volume_worker_stats();
  // A shorter idle timeout lets the already idle worker leave without waiting a minute.
  set_volume_worker_idle_for_tests(50ms);
  // Bounded wait for the worker to leave the map.
  for (int i = 0; i < 200 && has_worker(key); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(has_worker(key));
  ASSERT_FALSE(volume_info_with_deadline(path, 10s).timed_out);
  EXPECT_EQ(volume_worker_stats().started, before.started + 1);  // a fresh worker for the next request
}

TEST(SystemFacts, ElevationHookAndProcessorCount) {
  EXPECT_GE(processor_count(), 1u);
  ::setenv("KORVELUND_TEST_HOOKS", "1", 1);
  ::setenv("KORVELUND_TEST_ELEVATED", "0", 1);
  // The elevation answer follows the test variable only while the hook switch is "1": false for
  // "0" and true for "1".
  EXPECT_FALSE(process_elevated());
  ::setenv("KORVELUND_TEST_ELEVATED", "1", 1);
  EXPECT_TRUE(process_elevated());
  ::setenv("KORVELUND_TEST_HOOKS", "0", 1);  // the hook counts only with the hooks switched on
  EXPECT_EQ(process_elevated(), ::geteuid() == 0);
  ::unsetenv("KORVELUND_TEST_HOOKS");
  ::unsetenv("KORVELUND_TEST_ELEVATED");
  // With both variables unset, the answer is again whether the effective user id is 0.
  EXPECT_EQ(process_elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace kv
