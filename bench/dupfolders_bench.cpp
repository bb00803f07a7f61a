// The duplicate-folder search.
//   dupfolders_bench tree [NODES]   the candidate pass on an in-memory tree of about NODES nodes (1 M)
//   dupfolders_bench compare DIR    builds copied folders in DIR (once), then times our whole search and
//                                   `rmlint -D` on them (median of 3 each, rmlint's report in DIR) and
//                                   checks that both find the same groups
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dupes/dupfolders.h"
#include "core/model/categories.h"
#include "core/scan/walk.h"
#include "seconds.h"
#include "synthetic_tree.h"

namespace {

using kv::bench::median;
using kv::bench::now_s;

// Folders of 20 files and 2 levels; every tenth folder is repeated elsewhere.
kv::Tree synthetic(size_t nodes) {
  kv::Tree t;
  // add wraps push_node and marks a file as one file and a folder as none. Folder totals are
  // filled in later, at 295 and 296.
  auto add = [&](uint32_t parent, const std::string& name, bool dir, uint64_t size) {
    const uint32_t id = kv::bench::push_node(t, parent, name, dir, size);
    t.nodes.back().files = dir ? 0 : 1;
    return id;
  };
  add(kv::NO_NODE, "/bench", true, 0);
  std::mt19937_64 rng(7);
  // Each folder takes 22 nodes: itself and 21 files. So 1,000,000 gives 45,454 folders and 1 +
  // 45,454 × 22 = 999,989 nodes.
  const size_t folders = nodes / 22;
  // Breadth-first layout: the root's children first, then each folder's files.
  t.nodes[0].first_child = 1;
  t.nodes[0].child_count = static_cast<uint32_t>(folders);
  std::vector<uint64_t> seeds(folders);
  for (size_t f = 0; f < folders; ++f) {
    // Seed f is copied from f − 10 for every nonzero multiple of ten. Folders 10, 20 and 30
    // therefore all repeat folder 0's names and sizes. Every other folder draws a fresh seed.
    seeds[f] = f % 10 == 0 && f ? seeds[f - 10] : rng();
    add(0, "folder" + std::to_string(f), true, 0);
  }
  for (size_t f = 0; f < folders; ++f) {
    std::mt19937_64 local(seeds[f]);
    kv::Node& dir = t.nodes[1 + f];
    // The files are appended after all the folder nodes. Each folder's 21 children are therefore
    // contiguous and start at the current tree size.
    dir.first_child = t.size();
    dir.child_count = 21;
    uint64_t total = 0;
    for (int i = 0; i < 21; ++i) {
      // Names and sizes come from the folder's own generator, so equal seeds give equal folders.
      // Sizes run from 4096 to 4096 + 1 MiB − 1.
      uint64_t size = 4096 + local() % (1 << 20);
      total += size;
      add(static_cast<uint32_t>(1 + f), "file" + std::to_string(local() % 100000) + ".jpg", false, size);
    }
    t.nodes[1 + f].size = total;
    t.nodes[1 + f].files = 21;
  }
  return t;
}

int tree_pass(size_t nodes) {
  kv::Tree t = synthetic(nodes);
  std::vector<double> times;
  size_t groups = 0;
  for (int r = 0; r < 5; ++r) {
    const double t0 = now_s();
    // The class map is built inside the timed loop, so its cost counts toward each of the five
    // runs.
    auto locked = kv::folder_class_map(t, 0);
    // Only the last run's count of candidate groups is printed.
    groups = kv::dupfolders_candidates(t, 0, locked, kv::DUPFOLDERS_MIN_SIZE).size();
    times.push_back(now_s() - t0);
  }
  std::printf("candidate pass on %u nodes: %.3f s median of 5, %zu candidate groups\n", t.size(),
              median(times), groups);
  return 0;
}

void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// 60 folders of 2 MiB to 6 MiB, 20 of them with one or two copies elsewhere.
void make_set(const std::string& dir) {
  // The fixed seed makes the same set on every run.
  std::mt19937_64 rng(11);
  ::mkdir(dir.c_str(), 0755);
  for (int f = 0; f < 60; ++f) {
    std::vector<std::string> places{dir + "/orig" + std::to_string(f)};
    // Folders 0 to 19 get a copy under backup, and folders 0 to 4 a second copy under old. That
    // gives 20 groups: 15 pairs and 5 triples.
    if (f < 20) places.push_back(dir + "/backup/copy" + std::to_string(f));
    if (f < 5) places.push_back(dir + "/old/again" + std::to_string(f));
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i) {
      // Each of the eight files holds 256 KiB to 768 KiB − 1 of random bytes, so a folder holds
      // about 2 to 6 MiB.
      std::string data((256 << 10) + rng() % (512 << 10), '\0');
      for (char& c : data) c = static_cast<char>(rng());
      files.emplace_back("f" + std::to_string(i) + ".bin", std::move(data));
    }
    for (const auto& p : places) {
      std::filesystem::create_directories(p);
      for (const auto& [name, data] : files) write_bytes(p + "/" + name, data);
    }
  }
}

// The time covers the walk, candidates, content hashing and finish. Each call uses a new cache
// object. Groups come back as sets of paths, so order plays no part in the comparison with rmlint.
std::set<std::set<std::string>> ours(const std::string& dir, double& seconds) {
  std::set<std::set<std::string>> out;
  const double t0 = now_s();
  auto checked = kv::scan_root_check(dir);
  kv::walk_scan(checked->shared, checked->native_root, kv::ScanOptions{});
  const kv::Tree& t = checked->shared->tree;
  kv::LockedHashCache cache;
  kv::DupesProgress progress;
  auto groups = kv::dupfolders_finish(
      t, kv::dupfolders_content_hash(
             kv::dupfolders_candidates(t, 0, kv::folder_class_map(t, 0), kv::DUPFOLDERS_MIN_SIZE), cache,
             progress));
  seconds = now_s() - t0;
  for (const auto& g : groups) {
    std::set<std::string> s;
    for (uint32_t id : g.ids) s.insert(kv::node_path(t, id));
    out.insert(s);
  }
  return out;
}

std::set<std::set<std::string>> rmlint_groups(const std::string& report) {
  std::ifstream in(report);
  // Exceptions are off, so a missing or malformed report parses to a value that is not an array,
  // and the result is empty.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  std::map<std::string, std::set<std::string>> by_sum;
  if (j.is_array())
    for (const auto& e : j)
      if (e.value("type", "") == "duplicate_dir") by_sum[e.value("checksum", "")].insert(e.value("path", ""));
  std::set<std::set<std::string>> out;
  for (auto& [sum, paths] : by_sum) out.insert(paths);
  return out;
}

int compare(const std::string& dir) {
  const std::string set = dir + "/set";
  // orig59 is the last folder make_set creates, so its presence is taken to mean the set is
  // already built.
  if (!std::filesystem::exists(set + "/orig59")) make_set(set);
  std::vector<double> ours_t, peer_t;
  std::set<std::set<std::string>> mine;
  for (int r = 0; r < 3; ++r) {
    double s;
    mine = ours(set, s);
    ours_t.push_back(s);
  }
  const std::string report = dir + "/rmlint.json";
  const std::string cmd = "rmlint -D -T df,dd -o json:'" + report + "' '" + set + "' >/dev/null 2>&1";
  for (int r = 0; r < 3; ++r) {
    const double t0 = now_s();
    // A nonzero exit from rmlint is accepted as long as the report file exists. The time includes
    // starting the shell.
    if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(report)) {
      std::printf("rmlint did not run\n");
      return 1;
    }
    peer_t.push_back(now_s() - t0);
  }
  // Only the last of our three runs and the last rmlint report are compared.
  const bool same = mine == rmlint_groups(report);
  std::printf(
      "ours %.3f s, rmlint -D %.3f s, ours / rmlint %.2f (target at most 1.0), %zu groups, same groups: %s\n",
      median(ours_t), median(peer_t), median(ours_t) / median(peer_t), mine.size(), same ? "yes" : "NO");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree") return tree_pass(argc > 2 ? std::stoul(argv[2]) : 1000000);
  if (mode == "compare" && argc == 3) return compare(argv[2]);
  std::fprintf(stderr, "usage: dupfolders_bench tree [NODES] | compare DIR\n");
  return 2;
}
