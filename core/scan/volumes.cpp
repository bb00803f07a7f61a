/*
 * Answers drive and volume questions from the mount table, and fetches volume facts through one
 * detached worker thread per mount point so that a hung file system stalls only its own worker.
 * volume_info_with_deadline queues a Request that carries a shared Reply, starting a worker when
 * the map has none for that key. The worker probes and fills the Reply, while the caller waits on
 * it only until its deadline. Workers remove their own map entry after an idle spell. Locks are
 * always taken map first, then worker, and the global state is heap-allocated and never freed.
 */
#include "core/scan/volumes.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/volume.h"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by caller and worker, so a caller that gave up leaves it alive for the worker to write
// into.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<VolumeInfo> value;
};

struct Request {
  Clock::time_point deadline;
  MountEntry volume;
  std::string root;
  std::shared_ptr<Reply> reply;
};

struct Worker {
  std::mutex m;  // taken after the map lock, never before it
  std::condition_variable cv;
  std::deque<Request> queue;
};

// Workers by mount point. A worker leaves the map itself, under both locks, when it has been idle, so a
// caller that finds an entry always reaches a live worker.
struct WorkerMap {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Worker>> workers;
  // Counts every worker created and is never decreased; volume_worker_stats reports it.
  uint64_t started = 0;
};

// Left alive at exit: detached workers may still be inside a probe.
WorkerMap& worker_map() {
  static WorkerMap* map = new WorkerMap;
  return *map;
}

// The test probe; an empty function means the real volume_probe.
struct ProbeSlot {
  std::mutex m;
  VolumeProbe probe;
};

ProbeSlot& probe_slot() {
  static ProbeSlot* slot = new ProbeSlot;
  return *slot;
}

// Defaults to one minute in nanoseconds; atomic so waiting workers read it without a lock.
std::atomic<int64_t>& idle_ns() {
  static auto* ns = new std::atomic<int64_t>{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};
  return *ns;
}

// The probe is copied out under the slot lock and run outside it, so a slow probe never blocks
// set_volume_probe_for_tests.
VolumeInfo run_probe(const MountEntry& volume, const std::string& root) {
  VolumeProbe probe;
  {
    std::lock_guard lk(probe_slot().m);
    probe = probe_slot().probe;
  }
  return probe ? probe(volume, root) : volume_probe(volume, root);
}

void worker_main(const std::shared_ptr<Worker>& w, const std::string& key) {
  for (;;) {
    Request r;
    {
      std::unique_lock lk(w->m);
      auto idle_since = Clock::now();
      bool idle_out = false;
      // The idle time is read again on every wake, so a changed setting reaches waiting workers.
      while (w->queue.empty() && !idle_out) {
        // Measured from idle_since, which is fixed before the loop, so wakeups without work do not
        // restart the idle clock.
        auto until = idle_since + std::chrono::nanoseconds(idle_ns().load());
        if (Clock::now() >= until)
          idle_out = true;
        else
          w->cv.wait_until(lk, until);
      }
      if (idle_out) {
        // The worker lock is released first so the map lock can be taken before it again, keeping
        // the lock order.
        lk.unlock();
        WorkerMap& map = worker_map();
        std::lock_guard ml(map.m);
        std::lock_guard wl(w->m);
        if (!w->queue.empty()) continue;  // a request came in while the locks were changing hands
        auto it = map.workers.find(key);
        // Only its own entry is erased; a newer worker registered under the same key is left
        // alone.
        if (it != map.workers.end() && it->second == w) map.workers.erase(it);
        return;
      }
      r = std::move(w->queue.front());
      w->queue.pop_front();
    }
    // A request whose caller has given up is dropped unprobed.
    if (Clock::now() >= r.deadline) continue;
    VolumeInfo v = run_probe(r.volume, r.root);
    // The value is written under the reply lock so the caller's wait predicate sees it; a caller
    // already past its deadline never reads it.
    std::lock_guard rl(r.reply->m);
    r.reply->value = std::move(v);
    r.reply->cv.notify_all();
  }
}

// Thread creation throws std::system_error when the system refuses a thread; false lets the caller
// withdraw the worker.
bool start_worker(const std::shared_ptr<Worker>& w, const std::string& key) {
  try {
    std::thread([w, key] { worker_main(w, key); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// No mount holds the root, so letter repeats the root and ready stays false.
VolumeInfo unknown_volume(std::string root) {
  VolumeInfo v;
  v.root = std::move(root);
  v.letter = v.root;
  v.kind = "unknown";
  return v;
}

// An unset variable never matches.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

}  // namespace

// Example: with cwd "/home/a", "../b/./c/" becomes "/home/a/../b/./c/", then parts home, a; ".."
// pops a; then b, c, giving "/home/b/c". A ".." at the top is dropped. A failed getcwd still
// leaves a leading '/'.
std::string normalise_path(std::string_view path) {
  if (path.empty()) return "";
  std::string full;
  if (!path.starts_with('/')) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) full = buf;
    full += '/';
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  // Every part cancelled, as in "/..", gives "/".
  return out.empty() ? "/" : out;
}

std::vector<MountEntry> current_mounts() {
  auto mounts = read_mountinfo();
  // An unreadable mount table gives an empty list, so every lookup takes its no-mount branch.
  if (!mounts) return {};
  return unique_mount_points(*mounts);
}

std::string volume_key(std::string_view path, const std::vector<MountEntry>& mounts) {
  // Relative text comes back unchanged, without resolving it against the current folder.
  if (!path.starts_with('/')) return std::string(path);
  std::string norm = normalise_path(path);
  const MountEntry* m = mount_of_path(mounts, norm);
  return m != nullptr ? m->mount_point : std::string(path);
}

std::string volume_key(std::string_view path) {
  return volume_key(path, current_mounts());
}

std::optional<DriveEntry> drive_of_path(std::string_view path, const std::vector<MountEntry>& mounts,
                                        const SysRoots& roots) {
  if (path.empty()) return std::nullopt;
  const MountEntry* m = mount_of_path(mounts, normalise_path(path));
  if (m == nullptr) return std::nullopt;
  return DriveEntry{m->mount_point, m->mount_point, mount_drive_kind(*m, roots)};
}

std::optional<DriveEntry> drive_of_path(std::string_view path) {
  return drive_of_path(path, current_mounts());
}

std::vector<DriveEntry> list_drives(const std::vector<MountEntry>& mounts, const SysRoots& roots) {
  std::vector<DriveEntry> out;
  for (const MountEntry& m : unique_mount_points(mounts)) {
    if (is_pseudo_mount(m)) continue;
    out.push_back(DriveEntry{m.mount_point, m.mount_point, mount_drive_kind(m, roots)});
  }
  // Ordered bytewise by mount point text.
  std::sort(out.begin(), out.end(), [](const DriveEntry& a, const DriveEntry& b) { return a.root < b.root; });
  return out;
}

std::vector<DriveEntry> list_drives() {
  return list_drives(current_mounts());
}

std::string drive_kind(std::string_view path) {
  if (path.empty()) return "unknown";
  auto mounts = current_mounts();
  const MountEntry* m = mount_of_path(mounts, normalise_path(path));
  return m != nullptr ? mount_storage_kind(*m) : "unknown";
}

ScanRootInfo resolve_scan_root(std::string_view path, const std::vector<MountEntry>& mounts) {
  ScanRootInfo info;
  info.root = normalise_path(path);
  if (info.root.empty()) return info;
  const MountEntry* m = mount_of_path(mounts, info.root);
  if (m == nullptr) return info;
  info.drive = DriveEntry{m->mount_point, m->mount_point, mount_drive_kind(*m)};
  info.network = is_network_fs(m->fs_type);
  // Both sides are normalised, so "/mnt/x/" scanned at mount "/mnt/x" counts as the whole volume.
  info.whole_volume = m->mount_point == info.root;
  info.storage = mount_storage_kind(*m);
  return info;
}

bool is_network_path(std::string_view path, bool simulate, const std::vector<MountEntry>& mounts) {
  if (simulate) return true;
  if (path.empty()) return false;
  const MountEntry* m = mount_of_path(mounts, normalise_path(path));
  return m != nullptr && is_network_fs(m->fs_type);
}

bool is_network_path(std::string_view path, bool simulate) {
  // Checked before the mount table is read, so simulation never touches it.
  if (simulate) return true;
  return is_network_path(path, false, current_mounts());
}

VolumeInfo volume_probe(const MountEntry& volume, const std::string& root) {
  VolumeInfo v;
  v.root = root;
  v.letter = volume.mount_point;
  v.kind = mount_drive_kind(volume);
  auto facts = volume_facts(root);
  if (facts) {
    v.ready = true;
    v.label = mount_label(volume);
    v.fs = volume.fs_type;
    v.total = facts->total;
    v.free = facts->free;
    v.cluster = facts->cluster;
    v.reserved = facts->reserved;
  }
  return v;
}

VolumeInfo volume_info_with_deadline(std::string_view root_text, std::chrono::nanoseconds timeout) {
  std::string root = normalise_path(root_text);
  if (root.empty()) return unknown_volume("");
  auto mounts = current_mounts();
  const MountEntry* found = mount_of_path(mounts, root);
  if (found == nullptr) return unknown_volume(root);
  const MountEntry volume = *found;
  const std::string& key = volume.mount_point;

  auto reply = std::make_shared<Reply>();
  auto deadline = Clock::now() + timeout;
  bool reached = false;
  {
    WorkerMap& map = worker_map();
    std::shared_ptr<Worker> w;
    bool fresh = false;
    {
      std::lock_guard ml(map.m);
      // operator[] inserts an empty slot when the key is absent, which the next line fills.
      auto& slot = map.workers[key];
      if (!slot) {
        slot = std::make_shared<Worker>();
        fresh = true;
        ++map.started;
      }
      w = slot;
      std::lock_guard wl(w->m);
      auto now = Clock::now();
      // Requests whose callers have already given up are dropped here, so a worker stuck in a
      // probe does not pile up requests nobody waits for.
      std::erase_if(w->queue, [&](const Request& r) { return r.deadline <= now; });
      w->queue.push_back(Request{deadline, volume, root, reply});
      w->cv.notify_one();
    }
    reached = true;
    // The thread starts after both locks are released. If it cannot start, its entry is removed so
    // the next caller creates a new worker, and reached false skips the wait and returns the
    // timed-out record at once.
    if (fresh && !start_worker(w, key)) {
      std::lock_guard ml(map.m);
      auto it = map.workers.find(key);
      if (it != map.workers.end() && it->second == w) map.workers.erase(it);
      reached = false;
    }
  }
  if (reached) {
    std::unique_lock rl(reply->m);
    // The predicate form covers a value set before the wait began and spurious wakeups.
    if (reply->cv.wait_until(rl, deadline, [&] { return reply->value.has_value(); })) return *reply->value;
  }
  // Timed out or never reached: only root, letter and kind are filled.
  VolumeInfo v;
  v.root = root;
  v.letter = key;
  v.kind = mount_drive_kind(volume);
  v.timed_out = true;
  return v;
}

void set_volume_probe_for_tests(VolumeProbe probe) {
  std::lock_guard lk(probe_slot().m);
  probe_slot().probe = std::move(probe);
}

// Each worker is woken so a waiting one recomputes its idle deadline with the new value.
void set_volume_worker_idle_for_tests(std::chrono::nanoseconds idle) {
  idle_ns().store(idle.count());
  WorkerMap& map = worker_map();
  std::lock_guard ml(map.m);
  for (auto& [key, w] : map.workers) {
    std::lock_guard wl(w->m);
    w->cv.notify_all();
  }
}

VolumeWorkerStats volume_worker_stats() {
  WorkerMap& map = worker_map();
  std::lock_guard ml(map.m);
  VolumeWorkerStats stats;
  stats.started = map.started;
  for (const auto& [key, w] : map.workers) stats.volumes.push_back(key);
  return stats;
}

// Any other value of the test variable falls through to the real effective uid.
bool process_elevated() {
  if (env_is("KORVELUND_TEST_HOOKS", "1")) {
    if (env_is("KORVELUND_TEST_ELEVATED", "1")) return true;
    if (env_is("KORVELUND_TEST_ELEVATED", "0")) return false;
  }
  return ::geteuid() == 0;
}

// The affinity mask counts only CPUs this process may use. hardware_concurrency can return 0,
// which is raised to 1.
unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace kv
