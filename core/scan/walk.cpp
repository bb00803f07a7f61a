#include "core/scan/walk.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/text.h"
#include "core/model/categories.h"
#include "core/scan/exclude.h"
#include "core/scan/volumes.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/owner.h"

namespace kv {

namespace {

std::string join_child(const std::string& parent, std::string_view name) {
  std::string p;
  p.reserve(parent.size() + 1 + name.size());
  p = parent;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

struct OpenDir {
  platform::UniqueFd fd;
};

struct Job {
  uint32_t node = 0;
  bool in_dev_cache = false;
  uint32_t name_off = 0;            // where the folder's own name starts in `path`
  std::shared_ptr<OpenDir> parent;  // null for the root; children open relative to it
  std::string path;
};

// One listed folder waiting for its merge into the tree.
struct Listed {
  uint32_t node = 0;
  bool ok = false;
  DirBatch batch;
  std::vector<Job> children;       // node ids are batch-local until the merge
  std::vector<uint32_t> excluded;  // batch-local indices
};

// Finished folders a worker may keep while the tree lock is taken (see merge_or_keep).
constexpr size_t kHeldBatches = 8;

// State each worker owns for the whole walk: the listing buffer and the batches are reused.
struct Worker {
  std::unique_ptr<platform::ListBuffer> buf = std::make_unique<platform::ListBuffer>();
  std::array<Listed, kHeldBatches> held;
  size_t count = 0;  // held[0, count) are listed and not merged yet
  uint32_t dirs_seen = 0;
  std::vector<Job> ready;  // children of merged folders, for the queue
};

void clear_batch(DirBatch& b) {
  b.nodes.clear();
  b.names.clear();
  b.child_paths.clear();
  b.child_dirs.clear();
  b.bytes = b.alloc = 0;
  b.files = b.dirs = b.max_mtime = 0;
}

uint32_t entry_attributes(const platform::EntryStat& e) {
  uint32_t a = 0;
  if (!e.name.empty() && e.name[0] == '.') a |= ATTR_HIDDEN;
  if (!(e.mode & S_IWUSR)) a |= ATTR_READONLY;
  if (e.is_dir) a |= ATTR_DIR;
  // Links and mount points are listed like reparse points: kept, never entered.
  if (e.is_symlink) a |= ATTR_REPARSE | (e.link_to_dir ? ATTR_DIR : 0);
  if (e.is_mount) a |= ATTR_REPARSE;
  return a;
}

// The merge that first writes a page of the node or name array takes its page fault inside the tree
// lock. Workers map the next stretch of both arrays ahead of the merges, just after the lock.
class Prefault {
 public:
  void ahead(const void* nodes, size_t nodes_used, size_t nodes_cap, const void* names, size_t names_used,
             size_t names_cap) {
    nodes_.ahead(nodes, nodes_used, nodes_cap);
    names_.ahead(names, names_used, names_cap);
  }

 private:
  static constexpr size_t kStretch = size_t{256} << 10;

  struct Array {
    std::mutex lock;  // only for claiming the next stretch; the mapping happens outside it
    const void* base = nullptr;
    size_t mapped = 0;  // bytes from the start already mapped
    bool unsupported = false;

    void ahead(const void* data, size_t used, size_t cap) {
      size_t from, to;
      {
        std::unique_lock l(lock, std::try_to_lock);
        if (!l.owns_lock() || unsupported) return;
        if (data != base) {  // the array moved (it outgrew its reservation): start over there
          base = data;
          mapped = used;
        }
        if (mapped > used + kStretch / 2) return;
        from = std::max(mapped, used);
        to = std::min(cap, from + kStretch);
        if (to <= from) return;
        mapped = to;
      }
      if (!platform::populate_writable(static_cast<const char*>(data) + from, to - from)) {
        std::lock_guard l(lock);
        unsupported = true;
      }
    }
  };
  Array nodes_, names_;
};

class Walk {
 public:
  Walk(ScanShared& s, bool below_normal, bool root_nofollow)
      : s_(s), below_normal_(below_normal), root_nofollow_(root_nofollow) {}

  void run(const std::string& native_root, uint64_t threads) {
    Job root;
    root.node = 0;
    root.path = native_root;
    root.name_off = 0;
    std::vector<Job> first;
    first.push_back(std::move(root));
    push(first, 0);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (uint64_t i = 0; i < threads; ++i) {
      try {
        pool.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked; the walk still runs to its end
      }
    }
    if (pool.empty()) work();
    for (auto& t : pool) t.join();
    started_ = pool.empty() ? 1 : pool.size();
  }

  uint64_t threads_started() const { return started_; }

 private:
  // Queues the children of merged folders and retires those folders, in one step, so the count of
  // outstanding folders never reaches zero while work is still to come.
  void push(std::vector<Job>& jobs, size_t retired) {
    bool finished;
    {
      std::lock_guard l(qm_);
      // Last in, first out keeps the walk mostly depth-first, which bounds the open parent descriptors.
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) queue_.push_back(std::move(*it));
      outstanding_ += jobs.size();
      outstanding_ -= retired;
      finished = outstanding_ == 0;
    }
    if (finished || jobs.size() > 1)
      qcv_.notify_all();
    else if (jobs.size() == 1)
      qcv_.notify_one();
    jobs.clear();
  }

  void work() {
    if (below_normal_) platform::lower_thread_priority();
    Worker w;
    for (;;) {
      Job job;
      {
        std::unique_lock l(qm_);
        // A held folder's children reach the queue only with its merge: never wait while holding one.
        if (queue_.empty() && w.count > 0) {
          l.unlock();
          merge_held(w, std::unique_lock(s_.tree_lock));
          continue;
        }
        qcv_.wait(l, [&] { return !queue_.empty() || outstanding_ == 0; });
        if (queue_.empty()) return;
        job = std::move(queue_.back());
        queue_.pop_back();
      }
      if (!dir_job(w, job)) {
        std::vector<Job> none;
        push(none, 1);
        continue;
      }
      merge_or_keep(w);
    }
  }

  // Merging takes the tree lock, which every lister and every reader of the tree shares. A lister
  // that finds it taken keeps its finished folder and lists the next rather than sleep on the lock;
  // it waits for the lock only with kHeldBatches folders in hand, or before it waits for work.
  void merge_or_keep(Worker& w) {
    if (w.count == kHeldBatches) {
      merge_held(w, std::unique_lock(s_.tree_lock));
      return;
    }
    std::unique_lock lock(s_.tree_lock, std::try_to_lock);
    if (lock.owns_lock()) merge_held(w, std::move(lock));
  }

  // Merges every held folder in one critical section, then queues their children outside it.
  void merge_held(Worker& w, std::unique_lock<std::mutex> lock) {
    std::array<uint32_t, kHeldBatches> base{};
    for (size_t i = 0; i < w.count; ++i) {
      Listed& d = w.held[i];
      // A refresh grafted over this folder or one above it while it was listed: the folder is removed,
      // or already holds the fresh listing, and merging would count it and every ancestor twice.
      const Node& folder = s_.tree.nodes[d.node];
      if (folder.removed() || !(folder.flags & FLAG_PENDING)) {
        d.children.clear();
        base[i] = NO_NODE;
        continue;
      }
      base[i] = s_.tree.size();
      merge_batch(s_.tree, d.node, d.batch, d.ok);
      for (uint32_t local : d.excluded) {
        s_.tree.nodes[base[i] + local].flags &= ~FLAG_PENDING;
        s_.tree.excluded.insert(base[i] + local);
      }
    }
    const Node* nodes = s_.tree.nodes.data();
    const size_t nodes_used = s_.tree.nodes.size(), nodes_cap = s_.tree.nodes.capacity();
    const char* names = s_.tree.names.data();
    const size_t names_used = s_.tree.names.size(), names_cap = s_.tree.names.capacity();
    lock.unlock();

    prefault_.ahead(nodes, nodes_used * sizeof(Node), nodes_cap * sizeof(Node), names, names_used, names_cap);
    for (size_t i = 0; i < w.count; ++i) {
      Listed& d = w.held[i];
      if (base[i] == NO_NODE) continue;
      const DirBatch& b = d.batch;
      s_.files += b.files;
      s_.dirs += b.dirs;
      s_.bytes += b.bytes;
      s_.alloc += b.alloc;
      s_.excluded += d.excluded.size();
      for (Job& j : d.children) {
        j.node += base[i];
        w.ready.push_back(std::move(j));
      }
      d.children.clear();
    }
    const size_t retired = w.count;
    w.count = 0;
    push(w.ready, retired);
  }

  void pace() {
    Clock::duration wait{};
    {
      std::lock_guard l(s_.pacing_lock);
      if (!s_.pacing.next_slot) return;
      auto now = Clock::now();
      auto slot = std::max(now, *s_.pacing.next_slot);
      s_.pacing.next_slot = slot + s_.pacing.interval;
      wait = slot - now;
    }
    if (wait > Clock::duration::zero()) {
      std::this_thread::sleep_for(wait);
      s_.slept_us +=
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    }
  }

  std::expected<platform::UniqueFd, int> open(const Job& job) {
    if (!job.parent)
      return root_nofollow_ ? platform::open_dir_path_nofollow(job.path) : platform::open_dir_path(job.path);
    auto fd = platform::open_dir_at(job.parent->fd.get(), job.path.substr(job.name_off));
    // Out of descriptors: the whole path still names the folder (an over-long one fails honestly).
    if (!fd && (fd.error() == EMFILE || fd.error() == ENFILE))
      fd = platform::open_dir_path_nofollow(job.path);
    return fd;
  }

  void progress_tick(Worker& w, const std::string& path) {
    if (++w.dirs_seen % 16 != 1) return;
    std::unique_lock l(s_.current_lock, std::try_to_lock);
    if (l.owns_lock()) s_.current = lossy_utf8(path);
  }

  // Lists one folder into the next free held slot; false when the walk was cancelled.
  bool dir_job(Worker& w, Job& job) {
    if (s_.cancelled.load(std::memory_order_relaxed)) return false;
    pace();
    s_.dirs_started += 1;

    Listed& d = w.held[w.count];
    d.node = job.node;
    d.children.clear();
    DirBatch& b = d.batch;
    clear_batch(b);
    bool ok = false;
    auto fd = open(job);
    job.parent.reset();
    if (fd) {
      if (job.node == 0) {
        auto id = platform::fs_identity(fd->get());
        if (id) home_ = *id;
      }
      int rc = home_ ? platform::list_dir(fd->get(), *home_, *w.buf,
                                          [&](const platform::EntryStat& e) {
                                            batch_push_entry(b, e.name, entry_attributes(e), e.size, e.alloc,
                                                             e.mtime, job.in_dev_cache);
                                          })
                     : EIO;
      ok = rc == 0;
    }
    if (!ok) s_.errors += 1;
    progress_tick(w, job.path);

    std::vector<uint8_t> dev =
        job.in_dev_cache ? std::vector<uint8_t>(b.child_dirs.size(), 1) : dev_cache_flags(b);
    std::shared_ptr<const ExcludeMatcher> matcher;
    {
      std::lock_guard l(s_.exclusions_lock);
      matcher = s_.exclusions;
    }

    d.excluded.clear();
    std::shared_ptr<OpenDir> self;
    for (size_t i = 0; i < b.child_dirs.size(); ++i) {
      const ChildDir& c = b.child_dirs[i];
      std::string_view name = b.child_name(c);
      std::string child = join_child(job.path, name);
      if (matcher && exclude_match(*matcher, name, child)) {
        d.excluded.push_back(c.node);
        continue;
      }
      if (!self) self = std::make_shared<OpenDir>(OpenDir{std::move(*fd)});
      Job j;
      j.node = c.node;  // made a tree id below, once the merge base is known
      j.in_dev_cache = dev[i] != 0;
      j.name_off = static_cast<uint32_t>(child.size() - name.size());
      j.parent = self;
      j.path = std::move(child);
      d.children.push_back(std::move(j));
    }
    d.ok = ok;
    w.count += 1;
    return true;
  }

  ScanShared& s_;
  bool below_normal_;
  bool root_nofollow_;
  std::optional<platform::FsIdentity> home_;  // the root's file system; written before any child runs
  Prefault prefault_;
  std::mutex qm_;
  std::condition_variable qcv_;
  std::vector<Job> queue_;
  size_t outstanding_ = 0;
  uint64_t started_ = 0;
};

// Growing the node list by doubling copies it and holds both copies for a moment, which is most of
// a walk's peak memory. The file system's used inodes bound the nodes of a walk that never leaves it
// (hard links aside), so that much address space is reserved up front: untouched pages cost nothing,
// and the list never moves.
void reserve_for_file_system(ScanShared& s) {
  auto inodes = platform::used_inodes(s.root);
  if (!inodes) return;
  uint64_t cap = platform::physical_memory() / 8 / sizeof(Node);
  uint64_t nodes = std::min<uint64_t>(*inodes + 1024, cap ? cap : 1u << 20);
  std::lock_guard l(s.tree_lock);
  try {
    if (nodes > s.tree.nodes.capacity()) s.tree.nodes.reserve(nodes);
    if (nodes * 16 > s.tree.names.capacity()) s.tree.names.reserve(nodes * 16);
  } catch (const std::bad_alloc&) {
    // Address space is refused (strict overcommit): the list grows as it goes.
  }
  // No huge pages here: the walk's threads fault the arrays in ahead of the merges (see Prefault),
  // and a 2 MiB page zeroed in one go stalled the walk more than the 4 KiB faults it saves.
}

}  // namespace

std::string expand_home_prefix(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = home_folder()) return *home + std::string(path.substr(1));
  }
  return std::string(path);
}

std::expected<ScanRoot, std::string> normalize_scan_root(std::string_view typed) {
  const std::string expanded = expand_home_prefix(typed);
  std::string_view path = expanded;
  if (path.empty()) return std::unexpected("cannot make an empty path absolute");
  std::string abs;
  if (path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    abs = cwd.string();
    abs += '/';
  }
  abs.append(path);
  // "." and ".." are resolved on the text, as the full-path rule does.
  std::string display = normalise_path(abs);
  // The root node's name field holds 1023 bytes; a shortened root would name another folder.
  if (display.size() > MAX_NAME_LEN)
    return std::unexpected(
        fmt::format("路徑太長（{} 位元組，最多 {} 位元組）", display.size(), MAX_NAME_LEN));
  std::string native = display;
  return ScanRoot{std::move(display), std::move(native)};
}

std::expected<CheckedRoot, std::string> scan_root_check(std::string_view path) {
  auto root = normalize_scan_root(path);
  if (!root) return std::unexpected(root.error());
  auto st = platform::stat_follow(root->display);
  if (!st) return std::unexpected(os_error_text(st.error()));
  if (!st->is_dir) return std::unexpected("不是資料夾");
  return CheckedRoot{scan_shared_new(root->display, st->mtime), std::move(root->native)};
}

std::expected<CheckedRoot, std::string> tree_folder_check(const std::string& path, bool follow_link) {
  if (path.empty() || path.front() != '/') return std::unexpected(os_error_text(EINVAL));
  auto fd = follow_link ? platform::open_dir_path(path) : platform::open_dir_path_nofollow(path);
  // A link (ELOOP) or a file (ENOTDIR) in the folder's place is no folder to refresh.
  if (!fd)
    return std::unexpected(fd.error() == ELOOP || fd.error() == ENOTDIR ? std::string("不是資料夾")
                                                                        : os_error_text(fd.error()));
  auto st = platform::stat_dir_fd(fd->get());
  if (!st) return std::unexpected(os_error_text(st.error()));
  return CheckedRoot{scan_shared_new(path, st->mtime), path};
}

std::vector<uint8_t> dev_cache_flags(const DirBatch& b) {
  std::vector<uint8_t> out(b.child_dirs.size(), 0);
  std::optional<std::vector<std::string>> siblings;
  auto sibling_names = [&]() -> std::vector<std::string> {
    if (!siblings) {
      siblings.emplace();
      siblings->reserve(b.nodes.size());
      for (const Node& n : b.nodes)
        siblings->push_back(to_lower(lossy_utf8(std::string_view(b.names).substr(n.name_off, n.name_len()))));
    }
    return *siblings;
  };
  for (size_t i = 0; i < b.child_dirs.size(); ++i) {
    const std::string& lower = b.child_dirs[i].lower_name;
    out[i] = is_dev_cache_dir(lower) || marker_rule_holds(lower, sibling_names);
  }
  return out;
}

ScanSummary walk_scan(const std::shared_ptr<ScanShared>& shared, const std::string& native_root,
                      const ScanOptions& options) {
  ScanShared& s = *shared;
  uint64_t cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 4;
  std::string storage = drive_kind(s.root);
  uint64_t threads = options.threads    ? options.threads
                     : storage == "hdd" ? std::min<uint64_t>(cpus, 4)
                                        : cpus;

  {
    std::lock_guard l(s.exclusions_lock);
    s.exclusions = options.exclusions && !options.exclusions->empty() ? options.exclusions : nullptr;
  }
  if (options.rate > 0) {
    std::lock_guard l(s.pacing_lock);
    s.pacing.interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    s.pacing.next_slot = Clock::now();
  }

  reserve_for_file_system(s);
  Walk walk(s, options.below_normal, options.root_nofollow);
  walk.run(native_root, threads);

  bool cancelled = s.cancelled.load();
  if (s.errors.load() > 0 && !platform::stat_follow(s.root)) s.lost = true;
  {
    std::lock_guard l(s.tree_lock);
    s.tree.exts = extension_names();
    tree_finalize(s.tree);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.start).count();
  s.elapsed_us = elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
  scan_mark_done(s);

  ScanSummary sum;
  sum.root = s.root;
  sum.storage = storage;
  {
    std::lock_guard l(s.tree_lock);
    const Tree& t = s.tree;
    const Node& r = t.nodes[0];
    sum.files = r.files;
    sum.dirs = r.dirs;
    sum.bytes = r.size;
    sum.alloc = r.alloc;
    sum.nodes = t.nodes.size();
    sum.memory = t.nodes.capacity() * sizeof(Node) + t.names.capacity() + t.order.capacity() * 4;
  }
  sum.errors = s.errors.load();
  sum.elapsed_ms = static_cast<double>(s.elapsed_us.load()) / 1000.0;
  sum.threads = walk.threads_started();
  sum.dirs_started = s.dirs_started.load();
  sum.dirs_per_sec = static_cast<double>(sum.dirs_started) / std::max(sum.elapsed_ms / 1000.0, 0.000001);
  sum.slept_ms = static_cast<double>(s.slept_us.load()) / 1000.0;
  sum.cancelled = cancelled;
  return sum;
}

std::string scan_summary_text(const ScanSummary& s, bool low_load) {
  return fmt::format(
      "{} files, {} folders, {:.1f} GB in {:.0f} ms ({} threads, {} storage, {:.0f} folders/s{}{})", s.files,
      s.dirs, static_cast<double>(s.bytes) / 1073741824.0, s.elapsed_ms, s.threads, s.storage, s.dirs_per_sec,
      low_load ? ", low-load" : "", s.cancelled ? ", cancelled" : "");
}

}  // namespace kv
