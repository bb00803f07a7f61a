/*
 * Fingerprints videos and groups the similar ones. video_pool spreads the candidates over threads
 * of its own, each running video_entry. video_entry takes a fingerprint from the shared,
 * mutex-guarded cache when the file's size and mtime match. Otherwise it asks ffprobe for the
 * length and frame size and ffmpeg for one still at each kFrameTimes fraction, hashes each still
 * with dhash17, and stores the result in the cache. video_group then builds groups with
 * video_similar, which needs close lengths and a small mean frame distance. The cache is loaded
 * and saved as one JSON map keyed by path, and entries the loader would reject are left out when
 * writing.
 */
#include "core/dupes/simvideos.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/hashcache.h"
#include "core/dupes/jsonmap.h"
#include "core/dupes/thumbs.h"
#include "platform/readfile.h"

namespace kv {

// Each frame hash is 8 words of 64 bits. The XOR popcounts are summed over all frames and divided
// by the frame count: 5 frames differing in 40, 50, 60, 30 and 20 bits give 200 / 5 = 40. Frame
// counts that differ or are zero give kNoFrameDistance.
uint32_t video_distance(const VideoHash& a, const VideoHash& b) {
  const size_t n = a.frames.size();
  if (n == 0 || b.frames.size() != n) return kNoFrameDistance;
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t w = 0; w < 8; ++w) bits += std::popcount(a.frames[i][w] ^ b.frames[i][w]);
  return static_cast<uint32_t>(bits / n);
}

bool video_similar(const VideoHash& a, const VideoHash& b, uint32_t threshold) {
  const double d1 = a.duration, d2 = b.duration;
  // Any comparison with NaN is false, so without this check a NaN length would pass the tolerance
  // test below.
  if (std::isnan(d1) || std::isnan(d2)) return false;
  // 60 s against 61.5 s: the tolerance is max(1.2, 2) = 2 and they pass. 600 s against 615 s: the
  // tolerance is 12, the difference is 15, and they fail.
  const double tolerance = std::max(0.02 * std::max(d1, d2), 2.0);
  if (std::fabs(d1 - d2) > tolerance) return false;
  // Fingerprints that cannot be compared never match, not even at the largest threshold.
  const uint32_t d = video_distance(a, b);
  return d != kNoFrameDistance && d <= threshold;
}

MediaGroups video_group(const std::vector<VideoHash>& list, uint32_t threshold) {
  MediaGroups groups = seed_groups(media_seed_order(list, {}), [&](uint32_t a, uint32_t b) {
    return video_similar(list[a], list[b], threshold);
  });
  // Groups are sorted by total size, largest first.
  sort_groups_by_size(groups, list);
  return groups;
}

FrameHash dhash17(const ImageView& still) {
  // The reduction to 17 x 17 gives every cell of the 16 x 16 grid a right and a lower neighbour.
  // Bit k = 16 y + x goes into words 0 to 3 for the horizontal test and words 4 to 7 for the
  // vertical one. For x = 3, y = 5, k = 83 sets bit 19 of word 1 or of word 5.
  const std::vector<uint8_t> g = grey_pixels(area_reduce(still, 17, 17));
  FrameHash h{};
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t k = 16 * y + x;
      const uint8_t here = g[17 * y + x];
      if (here > g[17 * y + x + 1]) h[k / 64] |= uint64_t{1} << (k % 64);
      if (here > g[17 * (y + 1) + x]) h[4 + k / 64] |= uint64_t{1} << (k % 64);
    }
  }
  return h;
}

std::optional<std::string> video_still_jpeg(const VideoTools& tools, const std::string& path, double t,
                                            uint32_t box) {
  auto frame = ffmpeg_frame(tools, path, t, box);
  if (!frame) return std::nullopt;
  std::string jpeg = thumb_jpeg(view_of(*frame), box);
  // thumb_jpeg returns empty when encoding fails, and that is reported as none.
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

namespace {

// An unsigned decimal with an optional "+": no blanks, no sign but that, at most 64 bits.
std::optional<uint64_t> parse_jobs(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // Only one leading "+" is removed. "+" alone then fails as empty, and "++1" fails on the second
  // '+'.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The check guarantees value * 10 + digit cannot exceed the maximum. "18446744073709551615"
    // parses; ending in 6 instead, the test 1844674407370955161 > 1844674407370955160 rejects it.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

unsigned video_worker_count(const char* jobs, unsigned cpus) {
  if (jobs) {
    if (auto n = parse_jobs(jobs)) {
      // A huge number would start as many threads.
      const uint64_t want = *n == 0 ? std::max(cpus, 1u) : *n;
      return static_cast<unsigned>(std::min<uint64_t>(want, kMaxVideoWorkers));
    }
  }
  // Without a valid `jobs`, half the processors clamped to 2..8 is used: 12 give 6, 2 give 2, 32
  // give 8.
  const unsigned p = cpus == 0 ? 4 : cpus;
  return std::clamp(p / 2, 2u, 8u);
}

namespace {

std::optional<FrameHash> frame_from_json(const Json& v) {
  // A frame must be exactly 8 words, each accepted by json_as_u64.
  if (!v.is_array() || v.size() != 8) return std::nullopt;
  FrameHash h{};
  for (size_t w = 0; w < 8; ++w) {
    auto word = json_as_u64(v[w]);
    if (!word) return std::nullopt;
    h[w] = *word;
  }
  return h;
}

std::optional<VideoCacheEntry> entry_from_json(const Json& v) {
  // The layout is [size, mtime, duration, width, height, frames], the same order
  // video_cache_serialize writes. One bad frame rejects the whole entry.
  if (!v.is_array() || v.size() != 6) return std::nullopt;
  VideoCacheEntry e;
  auto size = json_as_u64(v[0]);
  auto mtime = json_as_u32(v[1]);
  auto width = json_as_u32(v[3]);
  auto height = json_as_u32(v[4]);
  if (!size || !mtime || !width || !height || !v[2].is_number() || !v[5].is_array()) return std::nullopt;
  e.size = *size;
  e.mtime = *mtime;
  e.duration = v[2].get<double>();
  e.width = *width;
  e.height = *height;
  for (const Json& f : v[5]) {
    auto frame = frame_from_json(f);
    if (!frame) return std::nullopt;
    e.frames.push_back(*frame);
  }
  return e;
}

}  // namespace

VideoCache video_cache_parse(std::string_view text) {
  auto doc = json_parse_strict(text);
  // Every failure returns an empty cache with changed false: a bad document, no "map", or any
  // rejected entry.
  if (!doc || !doc->is_object()) return {};
  auto map = doc->find("map");
  if (map == doc->end()) return {};
  auto entries = json_path_map_parse<VideoCacheEntry>(*map, entry_from_json);
  if (!entries) return {};
  return VideoCache{std::move(*entries)};
}

VideoCache video_cache_load(const std::string& file) {
  auto text = read_file_bytes(file);
  return text ? video_cache_parse(*text) : VideoCache{};
}

std::string video_cache_serialize(const VideoCache& cache) {
  std::string out = "{\"map\":";
  json_path_map_write(
      out, cache.map,
      [](std::string& o, const VideoCacheEntry& e) {
        // Entries are written in the order entry_from_json reads them, and each frame's 8 words
        // are joined as one inner array.
        o += fmt::format("[{},{},{},{},{},[", e.size, e.mtime, e.duration, e.width, e.height);
        for (size_t f = 0; f < e.frames.size(); ++f) {
          if (f) o += ',';
          o += fmt::format("[{}]", fmt::join(e.frames[f], ","));
        }
        o += "]]";
      },
      // A value the reader would refuse must not cost the whole file.
      [](const std::string& key, const VideoCacheEntry& e) {
        return hash_cache_can_key(key) && std::isfinite(e.duration);
      });
  out.push_back('}');
  return out;
}

std::expected<void, std::string> video_cache_save(const VideoCache& cache, const std::string& file) {
  return write_file_atomic_mkdirs(file, video_cache_serialize(cache));
}

std::optional<VideoHash> video_entry(const MediaItem& item, LockedVideoCache& cache, const VideoTools& tools,
                                     SimProgress& progress) {
  // A candidate cancelled before it starts returns none and is not counted in done.
  if (progress.cancelled.load()) return std::nullopt;
  VideoHash v;
  v.path = item.path;
  v.size = item.size;
  v.id = item.id;
  v.mtime = item.mtime;
  // Names that are not UTF-8 cannot be keys of the JSON file: fingerprinted every time.
  const bool keyed = hash_cache_can_key(item.path);
  bool hit = false;
  if (keyed) {
    std::lock_guard hold(cache.lock);
    auto it = cache.cache.map.find(item.path);
    // Both size and mtime must match. A changed file is fingerprinted again, and its entry is
    // overwritten below.
    if (it != cache.cache.map.end() && it->second.size == item.size && it->second.mtime == item.mtime) {
      hit = true;
      v.duration = it->second.duration;
      v.width = it->second.width;
      v.height = it->second.height;
      // The frames are copied while the lock is held, so other threads may replace the entry
      // afterwards.
      v.frames = it->second.frames;
    }
  }
  if (hit) {
    // A cache hit adds nothing to read_bytes.
    progress.cache_hits.fetch_add(1);
    progress.done.fetch_add(1);
    return v;
  }
  // A cancel also stops the ffprobe or ffmpeg under way: the video then fails and is not cached.
  const ToolRun run{&progress.cancelled};
  // A failed video still counts its size as read and counts as done, so progress moves on failures
  // as it does on successes.
  auto fail = [&] {
    progress.read_bytes.fetch_add(item.size);
    progress.done.fetch_add(1);
    return std::nullopt;
  };
  auto info = ffprobe_info(tools, item.path, run);
  if (!info) return fail();
  // Stills one at a time, each released once hashed; the first one missing fails the video.
  for (double f : kFrameTimes) {
    // Each still is taken at its fraction of the length: a 100 s video gives stills at 10, 30, 50,
    // 70 and 90 s, scaled to kFingerprintStillWidth pixels wide.
    auto still = ffmpeg_frame(tools, item.path, f * info->duration, kFingerprintStillWidth, run);
    if (!still) return fail();
    v.frames.push_back(dhash17(view_of(*still)));
  }
  v.duration = info->duration;
  v.width = info->width;
  v.height = info->height;
  // read_bytes grows by the whole file size, not by what the tools actually read.
  progress.read_bytes.fetch_add(item.size);
  if (keyed) {
    std::lock_guard hold(cache.lock);
    cache.cache.map[item.path] = VideoCacheEntry{v.size, v.mtime, v.duration, v.width, v.height, v.frames};
    // changed tells the caller the cache is worth saving.
    cache.cache.changed = true;
  }
  progress.done.fetch_add(1);
  return v;
}

std::vector<VideoHash> video_pool(const VideoTools& tools, const std::vector<MediaItem>& candidates,
                                  VideoCache& cache, SimProgress& progress, unsigned workers) {
  // total is set before any worker starts, so done never runs ahead of a total of 0.
  progress.total.store(candidates.size());
  LockedVideoCache locked;
  // The caller's cache is moved into the locked wrapper for the run and moved back after every
  // thread has joined.
  locked.cache = std::move(cache);
  std::vector<std::optional<VideoHash>> found(candidates.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands out each index exactly once across threads. Each thread writes only its own
    // found[i], so found needs no lock.
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();)
      found[i] = video_entry(candidates[i], locked, tools, progress);
  };
  std::vector<std::thread> threads;
  try {
    // At least one thread is started even when `workers` is 0.
    for (unsigned w = 0; w < std::max(workers, 1u); ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked (the system refused more): those running share the work, or this one.
    if (threads.empty()) work();
  }
  // The threads are joined before found is read and before the cache is moved back.
  for (std::thread& t : threads) t.join();
  cache = std::move(locked.cache);
  std::vector<VideoHash> out;
  // Failed and cancelled candidates are dropped; the rest keep candidate order.
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

}  // namespace kv
