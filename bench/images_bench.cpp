// Similar pictures.
//   images_bench fingerprints [DIR]  24 generated 4000 x 3000 JPEGs in DIR (a private temporary folder by
//                                    default): ms per picture of our fingerprint on one thread against
//                                    `vipsthumbnail` over the same files in one process (target at most
//                                    0.5), and the largest distance of a shrunk decode's hash from the
//                                    full decode's (target at most 1 bit)
//   images_bench group [N]           media_group of N (50,000) fingerprints at thresholds 4 and 12 on all
//                                    cores against a one-thread loop of the same pair tests (target at
//                                    most 1/3)
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dupes/imageio.h"
#include "core/dupes/simimages.h"
#include "seconds.h"

namespace {

using kv::bench::median;
using kv::bench::now_s;

// A photo-like picture: large shapes and light, some texture, a little grain; different for every seed.
std::string photo_jpeg(uint32_t seed) {
  // 12 million pixels of three channels make a 36 MB buffer.
  constexpr uint32_t w = 4000, h = 3000;
  kv::Image img;
  img.width = w, img.height = h, img.channels = 3;
  img.pixels.resize(size_t{w} * h * 3);
  std::mt19937 rng(seed);
  // Per seed: a centre, a radius of 400 to 1199 and a texture period of 20 to 79.
  const double cx = rng() % w, cy = rng() % h, r = 400 + rng() % 800, period = 20 + rng() % 60;
  uint8_t* p = img.pixels.data();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      // Brightness rises from 60 to 180 left to right, plus a vertical wave of ±40 shifted by the
      // seed.
      const double light = 60 + 120.0 * x / w + 40 * std::sin(y * 6.28 / h + seed);
      const double d = std::hypot(x - cx, y - cy);
      // The disc adds up to 50 at its centre and fades to 0 at radius r.
      const double shape = d < r ? 50 * (1 - d / r) : 0;
      const double texture = 6 * std::sin(x / period) * std::sin(y / period);
      // Grain is −3 to +3 per pixel from the seeded generator.
      const double v = light + shape + texture + static_cast<int>(rng() % 7) - 3;
      p[0] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(v * 0.8 + 20, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(255 - v, 0.0, 255.0));
    }
  return kv::encode_jpeg(img);
}

int fingerprints(std::string dir) {
  std::filesystem::path made;
  // Without DIR, a temporary folder is made and removed at the end. A given DIR is kept, and
  // pictures already in it are reused.
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-images-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = made = tmpl;
  }
  std::vector<std::string> files;
  for (uint32_t i = 0; i < 24; ++i) {
    const std::string path = dir + "/photo" + std::to_string(i) + ".jpg";
    if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << photo_jpeg(i);
    files.push_back(path);
  }
  // TBB is held to one thread for the rest of the function, including the full decodes below.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<double> ours, peer;
  uint32_t worst = 0;
  for (int round = 0; round < 3; ++round) {
    double t0 = now_s();
    for (const std::string& f : files) {
      // hash_decode_floor asks for the shrunk decode. The time includes both decoding and
      // fingerprinting.
      auto pic = kv::open_image(f, kv::hash_decode_floor);
      if (!pic) return std::printf("could not decode %s\n", f.c_str()), 1;
      (void)kv::fingerprint_picture(*pic);
    }
    ours.push_back((now_s() - t0) * 1000 / files.size());
    // One vipsthumbnail process handles all 24 files, so its start-up is counted once. %s takes
    // each input's name.
    std::string cmd = "vipsthumbnail --size 9x9 -o " + dir + "/vips-%s.png";
    for (const std::string& f : files) cmd += " " + f;
    t0 = now_s();
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return std::printf("vipsthumbnail failed\n"), 1;
    peer.push_back((now_s() - t0) * 1000 / files.size());
  }
  for (const std::string& f : files) {
    auto shrunk = kv::open_image(f, kv::hash_decode_floor), full = kv::open_image(f);
    // worst keeps the largest bit distance between the shrunk decode's hash and the full decode's
    // over all pictures.
    worst = std::max(
        worst, kv::hash_distance(kv::fingerprint_picture(*shrunk).hash, kv::fingerprint_picture(*full).hash));
  }
  std::printf("fingerprint: %.1f ms per picture, vipsthumbnail %.1f ms, ratio %.2f (target at most 0.5)\n",
              median(ours), median(peer), median(ours) / median(peer));
  std::printf("shrunk against full decode: at most %u bits apart (target at most 1)\n", worst);
  if (!made.empty()) std::filesystem::remove_all(made);
  return 0;
}

// Clusters of near copies among unrelated pictures, as a photo library holds them.
std::vector<kv::MediaHash> library(size_t n) {
  std::mt19937_64 rng(9);
  std::vector<kv::MediaHash> items(n);
  std::vector<kv::DHash128> bases(n / 10);
  // n / 10 base hashes, 5,000 for the default n.
  for (auto& b : bases) b = {rng(), rng()};
  for (size_t i = 0; i < n; ++i) {
    kv::MediaHash& m = items[i];
    m.id = static_cast<uint32_t>(i);
    // Widths are 4000, 3000 or 2000.
    m.width = 4000 - static_cast<uint32_t>(rng() % 3) * 1000;
    m.height = 3000;
    m.size = 1000000 + rng() % 4000000;
    // About half the items copy a random base and half are random. Each then gets 0 to 7 bit flips
    // in either 64-bit half.
    m.hash = rng() % 2 ? bases[rng() % bases.size()] : kv::DHash128{rng(), rng()};
    for (int f = static_cast<int>(rng() % 8); f > 0; --f) m.hash[rng() % 2] ^= 1ull << (rng() % 64);
  }
  return items;
}

size_t one_thread_loop(const std::vector<kv::MediaHash>& items, uint32_t threshold) {
  // The loop walks the same seed order media_group uses. Each untaken item claims every later
  // untaken item similar to it. That is about n²/2 pair tests, roughly 1.25 billion for 50,000.
  const auto order = kv::media_seed_order(items, {});
  std::vector<uint8_t> taken(order.size(), 0);
  size_t groups = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (taken[i]) continue;
    bool any = false;
    for (size_t j = i + 1; j < order.size(); ++j)
      if (!taken[j] && kv::image_similar(items[order[i]], items[order[j]], threshold))
        taken[j] = 1, any = true;
    // An item that claims nothing stays untaken, but later items only look ahead, so it is never
    // examined again.
    if (any) taken[i] = 1, ++groups;
  }
  return groups;
}

int group(size_t n) {
  const auto items = library(n);
  for (uint32_t threshold : {4u, 12u}) {
    double t0 = now_s();
    // The empty third argument is passed here and in the seed order alike. The default TBB control
    // uses all cores.
    const size_t found = kv::media_group(items, threshold, {}).size();
    const double parallel = now_s() - t0;
    t0 = now_s();
    const size_t loop_found = one_thread_loop(items, threshold);
    const double loop = now_s() - t0;
    double alone = 0;
    {
      // This limit ends with the block, so the next threshold's parallel run uses all cores again.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      t0 = now_s();
      (void)kv::media_group(items, threshold, {});
      alone = now_s() - t0;
    }
    std::printf(
        "media_group of %zu at %u: %.2f s on %u threads, one-thread loop %.2f s, ratio %.2f (target at most "
        "0.33), %zu groups%s; media_group on one thread %.2f s\n",
        n, threshold, parallel, std::thread::hardware_concurrency(), loop, parallel / loop, found,
        found == loop_found ? "" : " (loop found another count)", alone);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fingerprints") return fingerprints(argc > 2 ? argv[2] : "");
  // strtoull gives 0 for a non-number.
  if (mode == "group") return group(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000);
  std::printf("usage: images_bench fingerprints [DIR] | group [N]\n");
  return 2;
}
