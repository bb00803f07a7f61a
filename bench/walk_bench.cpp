// The directory walk on a real folder, for bench/scan_compare.sh: times one walk and reports peak memory
// per node; also builds the synthetic tree and runs a bare getdents64 + statx loop as the floor.
//   walk_bench make DIR FOLDERS FILES SEED [random|even]
//                                            build the tree; "even" puts FILES / FOLDERS files in each folder
//   walk_bench walk DIR [THREADS]            one walk_scan: prints "seconds nodes peak_rss_bytes"
//   walk_bench bare DIR [THREADS]            the bare loop: prints "seconds entries"
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/scan/walk.h"
#include "seconds.h"

namespace {

using kv::bench::now_s;

int make_tree(const std::string& dir, int folders, int files, unsigned seed, bool even) {
  std::mt19937_64 rng(seed);
  const char* exts[] = {"txt", "jpg",  "png", "mp4", "c",   "h", "cpp",
                        "js",  "json", "log", "pdf", "zip", "o", ""};
  auto name = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  std::vector<std::string> dirs{dir};
  std::vector<int> depth{0};
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < folders; ++i) {
    // Parents drawn mostly from recent folders give a tree some ten levels deep.
    size_t p =
        rng() % 4 == 0 ? rng() % dirs.size() : dirs.size() - 1 - rng() % std::min<size_t>(dirs.size(), 50);
    if (depth[p] > 12) p = rng() % std::min<size_t>(dirs.size(), 100);
    std::string d = dirs[p] + "/" + name(4 + rng() % 10) + std::to_string(i);
    if (::mkdir(d.c_str(), 0755) != 0) return std::perror(d.c_str()), 1;
    dirs.push_back(d);
    depth.push_back(depth[p] + 1);
  }
  std::string data(4096, 'k');
  for (int i = 0; i < files; ++i) {
    const std::string& d =
        even ? dirs[1 + static_cast<size_t>(i) % (dirs.size() - 1)] : dirs[rng() % dirs.size()];
    const char* ext = exts[rng() % (sizeof exts / sizeof *exts)];
    std::string f = d + "/" + name(3 + rng() % 12) + std::to_string(i) + (*ext ? "." : "") + ext;
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::perror(f.c_str()), 1;
    // Most files sparse (size without blocks), some with real data, so sizes and allocations differ.
    if (rng() % 10 < 7) {
      if (::ftruncate(fd, static_cast<off_t>(rng() % 200000)) != 0) return std::perror("ftruncate"), 1;
    } else if (::write(fd, data.data(), 1 + rng() % 4096) < 0) {
      return std::perror("write"), 1;
    }
    ::close(fd);
  }
  return 0;
}

// The floor: list and stat everything with a shared stack of folder paths, building nothing.
int bare(const std::string& root, unsigned threads) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> stack{root};
  size_t busy = 0;
  std::atomic<uint64_t> entries{0};
  double t0 = now_s();
  auto work = [&] {
    std::vector<char> buf(131072);
    for (;;) {
      std::string dir;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !stack.empty() || busy == 0; });
        if (stack.empty()) return;
        dir = std::move(stack.back());
        stack.pop_back();
        ++busy;
      }
      std::vector<std::string> subs;
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        long n;
        while ((n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size())) > 0) {
          for (long pos = 0; pos < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf.data() + pos);
            pos += d->d_reclen;
            if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
            struct statx sx;
            if (::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                        STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME, &sx) == 0) {
              entries.fetch_add(1, std::memory_order_relaxed);
              if (S_ISDIR(sx.stx_mode)) subs.push_back(dir + "/" + d->d_name);
            }
          }
        }
        ::close(fd);
      }
      {
        std::lock_guard l(m);
        for (auto& s : subs) stack.push_back(std::move(s));
        --busy;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  std::printf("%.6f %llu\n", now_s() - t0, static_cast<unsigned long long>(entries.load()));
  return 0;
}

int walk(const std::string& root, uint64_t threads) {
  double t0 = now_s();
  auto checked = kv::scan_root_check(root);
  if (!checked) return std::fprintf(stderr, "%s\n", checked.error().c_str()), 1;
  kv::ScanOptions opt;
  opt.threads = threads;
  kv::ScanSummary s = kv::walk_scan(checked->shared, checked->native_root, opt);
  double secs = now_s() - t0;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %llu %llu\n", secs, static_cast<unsigned long long>(s.nodes),
              static_cast<unsigned long long>(ru.ru_maxrss) * 1024);
  std::fprintf(stderr, "%s\n", kv::scan_summary_text(s, false).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && (argc == 6 || argc == 7))
    return make_tree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     argc == 7 && std::string(argv[6]) == "even");
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  if (mode == "walk" && argc >= 3) return walk(argv[2], threads);
  if (mode == "bare" && argc >= 3)
    return bare(argv[2], threads ? threads : std::thread::hardware_concurrency());
  std::fprintf(stderr,
               "usage: walk_bench make DIR FOLDERS FILES SEED [random|even] | walk DIR [THREADS] | bare DIR "
               "[THREADS]\n");
  return 2;
}
