// Similar videos: the fingerprint of a video (five stills through ffmpeg), the pair test and grouping,
// the fingerprint cache kept between runs (video-hash-cache-v2.json) and the run that fingerprints all
// candidates on workers of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dupes/imageio.h"
#include "core/dupes/mediahash.h"
#include "core/dupes/simimages.h"
#include "core/dupes/simjob.h"
#include "core/dupes/videotools.h"

namespace kv {

// Where the stills are taken, as fractions of the length.
inline constexpr std::array<double, 5> kFrameTimes = {0.1, 0.3, 0.5, 0.7, 0.9};
inline constexpr uint32_t kFingerprintStillWidth = 64;

// Difference hash of the 17 x 17 box reduction's grey: bit 16 y + x of the horizontal half when a
// pixel is brighter than its right neighbour, of the vertical half (from bit 256) than the one below.
FrameHash dhash17(const ImageView& still);
// JPEG bytes of the frame at t seconds, asked from ffmpeg `box` pixels wide and fitted into box x box.
std::optional<std::string> video_still_jpeg(const VideoTools& tools, const std::string& path, double t,
                                            uint32_t box);

// The distance of two fingerprints that cannot be compared (no frames, or unequal counts).
inline constexpr uint32_t kNoFrameDistance = std::numeric_limits<uint32_t>::max();

// The mean number of differing bits per frame, rounded down; kNoFrameDistance when not comparable.
uint32_t video_distance(const VideoHash& a, const VideoHash& b);
// Lengths within 2 % of the longer or 2 s, and a mean frame distance of at most `threshold`.
bool video_similar(const VideoHash& a, const VideoHash& b, uint32_t threshold);
// Groups of indices into `list`, each its seed first; members are similar to their seed. Seeds go by
// picture area, then file size, largest first; groups by their total size, largest first.
MediaGroups video_group(const std::vector<VideoHash>& list, uint32_t threshold);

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
struct VideoCache {
  std::unordered_map<std::string, VideoCacheEntry> map;
  bool changed = false;  // an entry was stored since the load: worth a save
};

// The whole file or nothing: any fault gives an empty cache.
VideoCache video_cache_parse(std::string_view text);
VideoCache video_cache_load(const std::string& file);
std::string video_cache_serialize(const VideoCache& cache);
// Creates the missing folders, then replaces the file whole (temporary file + rename).
std::expected<void, std::string> video_cache_save(const VideoCache& cache, const std::string& file);

struct LockedVideoCache {
  std::mutex lock;
  VideoCache cache;
};

// One candidate: from the cache when its size and time are unchanged, else ffprobe and five stills
// (stored in the cache). None when cancelled before it began or when any step fails.
std::optional<VideoHash> video_entry(const MediaItem& item, LockedVideoCache& cache, const VideoTools& tools,
                                     SimProgress& progress);
// Every candidate on `workers` threads of the run's own (blocking on child processes keeps them off the
// data-parallel pool); the fingerprints in candidate order.
std::vector<VideoHash> video_pool(const VideoTools& tools, const std::vector<MediaItem>& candidates,
                                  VideoCache& cache, SimProgress& progress, unsigned workers);

}  // namespace kv
