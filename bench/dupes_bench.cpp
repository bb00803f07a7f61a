// The duplicate-file search on a generated folder, for bench/dupes_compare.sh.
//   dupes_bench make DIR SEED          20,000 files in 200 folders with known groups; DIR.truth lists them
//   dupes_bench search DIR CACHE OUT   walk + search with the cache file CACHE: prints
//                                      "seconds groups read_bytes cache_hits" and writes the groups to OUT
//   dupes_bench check TRUTH GROUPS     the same groups, each file taken by its inode (links are one file)
//   dupes_bench hash FILE              one content hash on one thread: prints "seconds bytes"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/dupes/dupes.h"
#include "core/dupes/hashcache.h"
#include "core/scan/walk.h"
#include "seconds.h"

namespace {

using kv::bench::now_s;

bool write_bytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

int make_set(const std::string& dir, unsigned seed) {
  std::mt19937_64 rng(seed);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
  };
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> folders;
  for (int i = 0; i < 200; ++i) {
    folders.push_back(dir + "/f" + std::to_string(i));
    ::mkdir(folders.back().c_str(), 0755);
  }
  int n = 0;
  auto place = [&] { return folders[rng() % folders.size()] + "/file" + std::to_string(n++); };
  std::vector<std::set<std::string>> truth;
  int files = 0;
  // 1,500 groups of 2-4 copies: mostly up to 64 KiB, every twentieth up to 2 MiB.
  for (int g = 0; g < 1500; ++g) {
    const size_t size = 1024 + rng() % (g % 20 == 0 ? (2 << 20) : (64 << 10));
    const std::string data = bytes(size);
    std::set<std::string> group;
    const int copies = 2 + static_cast<int>(rng() % 3);
    for (int c = 0; c < copies; ++c) {
      std::string p = place();
      if (!write_bytes(p, data)) return std::perror(p.c_str()), 1;
      group.insert(p);
      ++files;
    }
    // Every tenth group also has a hard link, which must not count as a copy.
    if (g % 10 == 0) {
      std::string p = place();
      if (::link(group.begin()->c_str(), p.c_str()) != 0) return std::perror(p.c_str()), 1;
      ++files;
    }
    truth.push_back(group);
  }
  // Decoys: equal size and equal first and last 64 KiB, other middle.
  for (int d = 0; d < 300; ++d) {
    std::string a = bytes(256 * 1024), b = a;
    b[128 * 1024] ^= 1;
    write_bytes(place(), a);
    write_bytes(place(), b);
    files += 2;
  }
  for (int e = 0; e < 500; ++e, ++files) write_bytes(place(), "");
  while (files < 20000) {
    write_bytes(place(), bytes(100 + rng() % 20000));
    ++files;
  }
  std::ofstream out(dir + ".truth");
  for (const auto& g : truth) {
    for (const auto& p : g) out << p << '\t';
    out << '\n';
  }
  return 0;
}

int search(const std::string& dir, const std::string& cache_file, const std::string& out_file) {
  const double t0 = now_s();
  auto checked = kv::scan_root_check(dir);
  if (!checked) return std::fprintf(stderr, "%s\n", checked.error().c_str()), 1;
  kv::walk_scan(checked->shared, checked->native_root, kv::ScanOptions{});
  const kv::Tree& tree = checked->shared->tree;
  kv::HashCache cache = kv::hash_cache_load(cache_file);
  kv::DupesProgress progress;
  auto groups = kv::dupes_find(kv::dupes_size_groups(tree, 0, 0, {}), cache, progress);
  if (cache.changed) (void)kv::hash_cache_save(cache, cache_file);
  const double t1 = now_s();
  std::ofstream out(out_file);
  for (const auto& g : groups) {
    std::vector<std::string> paths;
    for (uint32_t id : g.ids) paths.push_back(kv::node_path(tree, id));
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) out << p << '\t';
    out << '\n';
  }
  std::printf("%.4f %zu %llu %llu\n", t1 - t0, groups.size(),
              static_cast<unsigned long long>(progress.read_bytes.load()),
              static_cast<unsigned long long>(progress.cache_hits.load()));
  return 0;
}

std::set<std::set<std::pair<uint64_t, uint64_t>>> groups_by_inode(const std::string& file) {
  std::set<std::set<std::pair<uint64_t, uint64_t>>> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::set<std::pair<uint64_t, uint64_t>> g;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      struct stat st {};
      if (::stat(line.substr(start, tab - start).c_str(), &st) == 0) g.emplace(st.st_dev, st.st_ino);
    }
    out.insert(g);
  }
  return out;
}

int check(const std::string& truth, const std::string& groups) {
  const bool same = groups_by_inode(truth) == groups_by_inode(groups);
  std::printf("%s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}

int hash_one(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::perror(file.c_str()), 1;
  kv::DupesProgress progress;
  const double t0 = now_s();
  auto h = kv::dupes_full_hash(file, static_cast<uint64_t>(st.st_size), progress);
  const double t1 = now_s();
  if (!h) return std::fprintf(stderr, "could not hash %s\n", file.c_str()), 1;
  std::printf("%.4f %lld\n", t1 - t0, static_cast<long long>(st.st_size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make_set(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
  if (mode == "search" && argc == 5) return search(argv[2], argv[3], argv[4]);
  if (mode == "check" && argc == 4) return check(argv[2], argv[3]);
  if (mode == "hash" && argc == 3) return hash_one(argv[2]);
  std::fprintf(stderr,
               "usage: dupes_bench make DIR SEED | search DIR CACHE OUT | check TRUTH GROUPS | hash FILE\n");
  return 2;
}
