// Similar videos: the pair test and grouping of video fingerprints, the number of fingerprinting
// workers, and the fingerprint cache kept between runs (video-hash-cache-v2.json).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dupes/mediahash.h"

namespace kv {

// The distance of two fingerprints that cannot be compared (no frames, or unequal counts).
inline constexpr uint32_t kNoFrameDistance = std::numeric_limits<uint32_t>::max();

// The mean number of differing bits per frame, rounded down; kNoFrameDistance when not comparable.
uint32_t video_distance(const VideoHash& a, const VideoHash& b);
// Lengths within 2 % of the longer or 2 s, and a mean frame distance of at most `threshold`.
bool video_similar(const VideoHash& a, const VideoHash& b, uint32_t threshold);
// Groups of indices into `list`, each its seed first; members are similar to their seed. Seeds go by
// picture area, then file size, largest first; groups by their total size, largest first.
std::vector<std::vector<size_t>> video_group(const std::vector<VideoHash>& list, uint32_t threshold);

inline constexpr unsigned kMaxVideoWorkers = 64;
// `jobs` is DALE_MARK_VIDEO_JOBS (null when unset): an unsigned decimal, "+" allowed, taken up to 64,
// 0 meaning one worker per processor. Otherwise half the processors, 2 to 8 (0 processors: unknown, 4).
unsigned video_worker_count(const char* jobs, unsigned cpus);

struct VideoCacheEntry {
  uint64_t size = 0;
  uint32_t mtime = 0;
  double duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<FrameHash> frames;
};

// Exact path text -> fingerprint: two names differing in case are two files here.
using VideoCache = std::unordered_map<std::string, VideoCacheEntry>;

// The whole file or nothing: any fault gives an empty cache.
VideoCache video_cache_parse(std::string_view text);
VideoCache video_cache_load(const std::string& file);
std::string video_cache_serialize(const VideoCache& cache);
// Creates the missing folders, then replaces the file whole (temporary file + rename).
std::expected<void, std::string> video_cache_save(const VideoCache& cache, const std::string& file);

}  // namespace kv
