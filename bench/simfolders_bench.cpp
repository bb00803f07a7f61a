// The similar-folder search.
//   simfolders_bench estimate [FOLDERS]   the estimate on an in-memory tree of FOLDERS (10,000) copied photo
//                                         folders x 100 files, against the floor of folder_class_map plus
//                                         one walk of the same tree (target at most 3x)
//   simfolders_bench compare DIR [MiB]    two generated folders of MiB (1024) each in DIR: our comparison
//                                         (first run, then a second that reads nothing) against `diff -rq`
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/dupes/simfolders.h"
#include "core/model/categories.h"
#include "core/scan/walk.h"
#include "seconds.h"
#include "synthetic_tree.h"

namespace {

using kv::bench::median;
using kv::bench::now_s;

// Breadth-first: the root's folders, then each folder's files; every other folder copies the one before.
kv::Tree photo_tree(size_t folders) {
  // Node 0 is "/photos" and nodes 1 to folders are the albums. Each album's 100 files follow
  // contiguously, in album order.
  kv::Tree t;
  auto add = [&](uint32_t parent, const std::string& name, bool dir, uint64_t size) {
    kv::bench::push_node(t, parent, name, dir, size);
  };
  add(kv::NO_NODE, "/photos", true, 0);
  t.nodes[0].first_child = 1;
  t.nodes[0].child_count = static_cast<uint32_t>(folders);
  for (size_t f = 0; f < folders; ++f) add(0, "album" + std::to_string(f), true, 0);
  std::mt19937_64 rng(5);
  for (size_t f = 0; f < folders; ++f) {
    t.nodes[1 + f].first_child = t.size();
    t.nodes[1 + f].child_count = 100;
    // Odd album f seeds its generator with f - 1, so albums 4 and 5 both use seed 4 and get the
    // same names and sizes. Each file is 200,000 to 4,199,999 bytes.
    std::mt19937_64 local(f % 2 ? f - 1 : f);
    for (int i = 0; i < 100; ++i)
      add(static_cast<uint32_t>(1 + f), "IMG_" + std::to_string(local() % 100000) + ".JPG", false,
          200000 + local() % 4000000);
  }
  return t;
}

// Runs five rounds and reports medians. Ours is folder_class_map plus simfolders_pairs. The floor
// is folder_class_map plus one stack walk reading every reachable node's size and class entry.
int estimate(size_t folders) {
  kv::Tree t = photo_tree(folders);
  std::vector<double> ours, floor;
  size_t found = 0;
  for (int r = 0; r < 5; ++r) {
    double t0 = now_s();
    auto map = kv::folder_class_map(t, 0);
    found = kv::simfolders_pairs(t, 0, map, kv::SimFoldersParams{}).size();
    ours.push_back(now_s() - t0);
    t0 = now_s();
    auto map2 = kv::folder_class_map(t, 0);
    uint64_t sum = 0;
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
      uint32_t id = stack.back();
      stack.pop_back();
      const kv::Node& n = t.nodes[id];
      sum += n.size + map2[id];
      if (n.first_child != kv::NO_NODE)
        for (uint32_t i = 0; i < n.child_count; ++i) stack.push_back(n.first_child + i);
    }
    floor.push_back(now_s() - t0);
    // Printing only when the sum is zero keeps the floor walk from being optimized away.
    if (sum == 0) std::printf(" ");
  }
  std::printf(
      "estimate on %u nodes: %.3f s, floor (class map + one walk) %.3f s, ratio %.2f (target at most 3), %zu "
      "candidates\n",
      t.size(), median(ours), median(floor), median(ours) / median(floor), found);
  return 0;
}

// With seed 3, each pass makes one file of 1 MiB to just under 8 MiB and writes the same bytes
// into a/ and b/ under sub0 to sub9. The loop stops once at least mib MiB is written, so it can
// overshoot by up to one file. Bytes past the last whole eight-byte word stay zero.
void make_folder_pair(const std::string& dir, uint64_t mib) {
  std::mt19937_64 rng(3);
  uint64_t written = 0;
  for (int i = 0; written < (mib << 20); ++i) {
    std::string data((1 << 20) + rng() % (7 << 20), '\0');
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&data[k], &v, 8);
    }
    for (const char* side : {"/a/", "/b/"}) {
      std::filesystem::create_directories(dir + side + "sub" + std::to_string(i % 10));
      std::ofstream(dir + side + "sub" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
                    std::ios::binary)
          << data;
    }
    written += data.size();
  }
}

// Scans dir from scratch, pairs the files of a/ and b/, and checks each pair by partial hash
// through a cache loaded from cache_file. The cache is saved only when bytes were read. read
// returns the bytes read, and the result is the whole elapsed time, scan included.
double compare_once(const std::string& dir, const std::string& cache_file, uint64_t& read) {
  const double t0 = now_s();
  auto checked = kv::scan_root_check(dir);
  kv::walk_scan(checked->shared, checked->native_root, kv::ScanOptions{});
  const kv::Tree& t = checked->shared->tree;
  auto a = kv::find_path(t, dir + "/a"), b = kv::find_path(t, dir + "/b");
  auto map = kv::folder_class_map(t, 0);
  kv::LockedHashCache cache;
  cache.cache = kv::hash_cache_load(cache_file);
  kv::DupesProgress progress;
  kv::DifferingSet differing;
  for (const auto& f : kv::matched_files(t, *a, *b, map))
    if (!kv::same_partial_hash(f, cache, progress)) differing[{f.a_id, f.b_id}] = true;
  if (progress.read_bytes.load()) (void)kv::hash_cache_save(cache.cache, cache_file);
  auto c =
      kv::folder_compare_groups(kv::folder_file_map(t, *a, map), kv::folder_file_map(t, *b, map), differing);
  read = progress.read_bytes.load();
  // Both sides hold the same bytes, so at least one file should come out the same.
  if (c.same.count == 0) std::printf("unexpected: no file the same\n");
  return now_s() - t0;
}

int compare(const std::string& dir, uint64_t mib) {
  // The pair folder is named by its size and reused when it already exists.
  const std::string set = dir + "/pair-" + std::to_string(mib);
  if (!std::filesystem::exists(set + "/b")) make_folder_pair(set, mib);
  const std::string cache = dir + "/cache.bin";
  // Removing the cache makes the first run hash from disk. The second run loads what the first
  // saved, so read2 should be zero.
  std::filesystem::remove(cache);
  uint64_t read1 = 0, read2 = 0;
  const double first = compare_once(set, cache, read1);
  const double second = compare_once(set, cache, read2);
  std::vector<double> diffs;
  const std::string cmd = "diff -rq '" + set + "/a' '" + set + "/b' > '" + dir + "/diff.txt' 2>&1";
  for (int r = 0; r < 3; ++r) {
    const double t0 = now_s();
    (void)std::system(cmd.c_str());
    diffs.push_back(now_s() - t0);
  }
  std::printf(
      "compare of two %llu MiB folders: first %.3f s (read %llu bytes), second %.3f s (read %llu), diff -rq "
      "%.3f s; first / diff %.2f (target at most 0.5), second reads nothing: %s\n",
      static_cast<unsigned long long>(mib), first, static_cast<unsigned long long>(read1), second,
      static_cast<unsigned long long>(read2), median(diffs), first / median(diffs),
      read2 == 0 ? "yes" : "NO");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Any other mode, or compare without DIR, prints the usage and returns 2.
  if (mode == "estimate") return estimate(argc > 2 ? std::stoul(argv[2]) : 10000);
  if (mode == "compare" && argc >= 3) return compare(argv[2], argc > 3 ? std::stoull(argv[3]) : 1024);
  std::fprintf(stderr, "usage: simfolders_bench estimate [FOLDERS] | compare DIR [MiB]\n");
  return 2;
}
