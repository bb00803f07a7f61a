// The picture fingerprint cache kept between runs (image-hash-cache.json) and the parallel hashing run
// of the similar-pictures job: a picture whose size and time are unchanged is not opened again.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dupes/mediahash.h"
#include "core/dupes/simimages.h"
#include "core/dupes/simjob.h"

namespace kv {

struct ImageCacheEntry {
  uint64_t size = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  DHash128 hash{};
  bool operator==(const ImageCacheEntry&) const = default;
};

// Keyed by the exact path text: two names differing in case are two files here.
struct ImageCache {
  std::unordered_map<std::string, ImageCacheEntry> map;
  std::unordered_map<std::string, std::array<DHash128, 4>> seg;  // long pictures
  bool changed = false;  // an entry was stored since the load: worth a save
};

// Any fault (not JSON, a repeated member, trailing text, a wrong shape, a number out of its range) gives
// an empty cache.
ImageCache image_cache_parse(std::string_view text);
ImageCache image_cache_load(const std::string& file);
std::string image_cache_serialize(const ImageCache& cache);
// Creates the missing folders, then replaces the file whole (temporary file + rename).
std::expected<void, std::string> image_cache_save(const ImageCache& cache, const std::string& file);

struct LockedImageCache {
  std::mutex lock;  // held for one lookup or one store, never while a picture decodes
  ImageCache cache;
};

// One candidate: from the cache when its entry matches (and has its segments where it is long),
// otherwise decoded, hashed and stored. Nothing once cancelled or when the picture does not decode.
std::optional<MediaHash> image_entry(const MediaItem& item, LockedImageCache& cache, SimProgress& progress);
// Every candidate on the data-parallel pool; fingerprints in candidate order, failures left out.
std::vector<MediaHash> image_hash_all(const std::vector<MediaItem>& items, ImageCache& cache,
                                      SimProgress& progress);

// The "[simimages]" line's text.
std::string sim_images_line_text(size_t pictures, size_t hashed, uint64_t read_bytes, uint64_t cache_hits,
                                 double ms);

}  // namespace kv
