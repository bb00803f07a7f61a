// Copy and verify of 1 GiB of mixed files between two tmpfs mounts (the move engine, switch included)
// against `cp -a` plus `b3sum` of both trees, in one run: prints both times and the ratio (target: not
// slower). Needs root for the mounts; elsewhere both sides run between two plain folders.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/ops/move.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sizes from 1 KiB to 64 MiB (fixed seed) until `total` bytes.
void make_tree(const std::string& root, uint64_t total) {
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  for (char& c : chunk) c = static_cast<char>(rng());
  uint64_t made = 0;
  for (int i = 0; made < total; ++i) {
    uint64_t size = std::min<uint64_t>(total - made, 1024ull << (rng() % 17));
    std::string dir = root + "/d" + std::to_string(i % 50);
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i), std::ios::binary);
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    made += size;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  std::string base = (std::filesystem::temp_directory_path() / "kv-move-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  const std::string a = base + "/a", b = base + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  bool mounted = ::mount("kvbench", a.c_str(), "tmpfs", 0, "size=3g") == 0 &&
                 ::mount("kvbench", b.c_str(), "tmpfs", 0, "size=3g") == 0;
  make_tree(a + "/src", total);

  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "cp -a '" + a + "/src' '" + b + "/peer' && find '" + a +
                    "/src' -type f -exec b3sum {} + >/dev/null && find '" + b +
                    "/peer' -type f -exec b3sum {} + >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "peer command failed\n");
  const double peer_s = seconds_since(t0);
  std::filesystem::remove_all(b + "/peer");

  kv::MoveProgress progress;
  t0 = std::chrono::steady_clock::now();
  auto moved = kv::move_folder(a + "/src", b + "/moved", progress);
  const double ours_s = seconds_since(t0);
  if (!moved) std::fprintf(stderr, "move failed: %s\n", moved.error().c_str());

  if (mounted) {
    ::umount2(a.c_str(), MNT_DETACH);
    ::umount2(b.c_str(), MNT_DETACH);
  }
  std::filesystem::remove_all(base);
  std::printf("%llu MiB%s: move_folder %.3f s, cp -a + b3sum %.3f s, ratio %.2f\n",
              static_cast<unsigned long long>(total >> 20), mounted ? " (tmpfs)" : "", ours_s, peer_s,
              ours_s / peer_s);
  return 0;
}
