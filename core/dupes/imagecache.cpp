/*
 * Keeps picture fingerprints between runs as JSON and runs the parallel fingerprinting pass. The
 * file is an object with a "map" member (path to size, mtime, width, height and a 128-bit hash)
 * and a "seg" member (path to four segment hashes for long pictures). image_hash_all moves the
 * caller's cache into a mutex-guarded holder and runs image_entry for every item on the TBB pool.
 * image_entry reuses an entry whose size and mtime still match, or otherwise decodes outside the
 * lock and stores the result. The cache is moved back to the caller once every item is done.
 */
#include "core/dupes/imagecache.h"

#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/dupes/hashcache.h"
#include "core/dupes/jsonmap.h"
#include "platform/readfile.h"

namespace kv {

namespace {

// A hash is exactly two unsigned 64-bit numbers, written as [a,b].
std::optional<DHash128> parse_hash(const Json& v) {
  if (!v.is_array() || v.size() != 2) return std::nullopt;
  auto a = json_as_u64(v[0]), b = json_as_u64(v[1]);
  if (!a || !b) return std::nullopt;
  return DHash128{*a, *b};
}

// An entry is [size, mtime, width, height, [a,b]]; any member missing or out of its integer range
// rejects the entry.
std::optional<ImageCacheEntry> parse_entry(const Json& v) {
  if (!v.is_array() || v.size() != 5) return std::nullopt;
  auto size = json_as_u64(v[0]);
  auto mtime = json_as_u32(v[1]), width = json_as_u32(v[2]), height = json_as_u32(v[3]);
  auto hash = parse_hash(v[4]);
  if (!size || !mtime || !width || !height || !hash) return std::nullopt;
  return ImageCacheEntry{*size, *mtime, *width, *height, *hash};
}

// Segments are exactly four hashes; one bad hash rejects the whole set.
std::optional<std::array<DHash128, 4>> parse_segments(const Json& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  std::array<DHash128, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    auto h = parse_hash(v[i]);
    if (!h) return std::nullopt;
    out[i] = *h;
  }
  return out;
}

void append_hash(std::string& out, const DHash128& h) {
  out += fmt::format("[{},{}]", h[0], h[1]);
}

}  // namespace

ImageCache image_cache_parse(std::string_view text) {
  // Nesting is bounded before parsing, so deeply nested input is refused without being parsed.
  if (!json_depth_within(text, 4)) return {};
  auto doc = json_parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  auto map = doc->find("map");
  // Without "map" nothing is usable, and the result is an empty cache.
  if (map == doc->end()) return {};
  auto entries = json_path_map_parse<ImageCacheEntry>(*map, parse_entry);
  if (!entries) return {};
  ImageCache cache;
  cache.map = std::move(*entries);
  auto seg = doc->find("seg");
  // "seg" may be absent, but if it is present and malformed the whole cache is discarded, not only
  // the segments.
  if (seg != doc->end()) {
    auto segments = json_path_map_parse<std::array<DHash128, 4>>(*seg, parse_segments);
    if (!segments) return {};
    cache.seg = std::move(*segments);
  }
  return cache;
}

ImageCache image_cache_load(const std::string& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return {};
  return image_cache_parse(*bytes);
}

std::string image_cache_serialize(const ImageCache& cache) {
  // Both members are always written, "seg" even when it has no entries, so a saved file always has
  // the shape image_cache_parse accepts.
  std::string out = "{\"map\":";
  json_path_map_write(out, cache.map, [](std::string& o, const ImageCacheEntry& e) {
    o += fmt::format("[{},{},{},{},", e.size, e.mtime, e.width, e.height);
    append_hash(o, e.hash);
    o.push_back(']');
  });
  out += ",\"seg\":";
  json_path_map_write(out, cache.seg, [](std::string& o, const std::array<DHash128, 4>& segments) {
    o.push_back('[');
    for (size_t i = 0; i < 4; ++i) {
      if (i) o.push_back(',');
      append_hash(o, segments[i]);
    }
    o.push_back(']');
  });
  out.push_back('}');
  return out;
}

std::expected<void, std::string> image_cache_save(const ImageCache& cache, const std::string& file) {
  return write_file_atomic_mkdirs(file, image_cache_serialize(cache));
}

std::optional<MediaHash> image_entry(const MediaItem& item, LockedImageCache& cache, SimProgress& progress) {
  // A cancelled item returns before touching `done`, so the counters then fall short of `total`.
  if (progress.cancelled.load()) return std::nullopt;
  MediaHash out{item.id, item.path, item.size, item.mtime, 0, 0, {}, std::nullopt};
  // Paths that are not valid UTF-8 have no exact text to key by: they are hashed every time.
  const bool keyed = hash_cache_can_key(item.path);
  if (keyed) {
    std::unique_lock hold(cache.lock);
    auto it = cache.cache.map.find(item.path);
    // An entry counts only when both size and mtime are unchanged; otherwise the picture is
    // decoded again and the entry replaced.
    if (it != cache.cache.map.end() && it->second.size == item.size && it->second.mtime == item.mtime) {
      const ImageCacheEntry& e = it->second;
      // Checking for an empty segment map first skips hashing the path when no long pictures are
      // cached.
      auto seg = cache.cache.seg.empty() ? cache.cache.seg.end() : cache.cache.seg.find(item.path);
      const bool is_long = is_long_picture(e.width, e.height);
      // A long picture's entry is only usable together with its segments; without them the picture
      // is decoded again so the segments are computed.
      if (!is_long || seg != cache.cache.seg.end()) {
        out.width = e.width;
        out.height = e.height;
        out.hash = e.hash;
        if (seg != cache.cache.seg.end()) out.segments = seg->second;
        // The lock is released before the counters are updated, since they are atomics and need no
        // lock.
        hold.unlock();
        progress.cache_hits.fetch_add(1);
        progress.done.fetch_add(1);
        return out;
      }
    }
  }
  // The lock is not held here, so other workers can look up and store while this picture decodes.
  auto picture = open_image(item.path, hash_decode_floor);
  // Bytes are counted as read even when decoding then fails.
  progress.read_bytes.fetch_add(item.size);
  // A failed decode is not cached, so the same file is opened again on the next run.
  if (!picture) {
    progress.done.fetch_add(1);
    return std::nullopt;
  }
  const PictureFingerprint fp = fingerprint_picture(*picture);
  // The decoded pixels are freed before the cache lock is taken.
  picture.reset();
  out.width = fp.width;
  out.height = fp.height;
  out.hash = fp.hash;
  out.segments = fp.segments;
  if (keyed) {
    std::lock_guard hold(cache.lock);
    // insert_or_assign replaces an entry whose size or mtime went stale.
    cache.cache.map.insert_or_assign(item.path,
                                     ImageCacheEntry{item.size, item.mtime, fp.width, fp.height, fp.hash});
    if (fp.segments) cache.cache.seg.insert_or_assign(item.path, *fp.segments);
    cache.cache.changed = true;
  }
  progress.done.fetch_add(1);
  return out;
}

std::vector<MediaHash> image_hash_all(const std::vector<MediaItem>& items, ImageCache& cache,
                                      SimProgress& progress) {
  // `total` is set before any work starts, so progress readers see the full count from the start.
  progress.total.store(items.size());
  LockedImageCache locked;
  // The caller's cache is moved out and only returned at the end; it must not be used while the
  // pass runs.
  locked.cache = std::move(cache);
  std::vector<std::optional<MediaHash>> slots(items.size());
  // Grain size 1 with simple_partitioner splits the range down to single items, so each picture is
  // its own task.
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, items.size(), 1),
      [&](const tbb::blocked_range<size_t>& r) {
        // Each worker writes only its own slot, so the results stay in item order without locking.
        for (size_t i = r.begin(); i < r.end(); ++i) slots[i] = image_entry(items[i], locked, progress);
      },
      tbb::simple_partitioner());
  cache = std::move(locked.cache);
  std::vector<MediaHash> out;
  // Failed and cancelled items are dropped; the rest keep candidate order.
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

std::string sim_images_line_text(size_t pictures, size_t hashed, uint64_t read_bytes, uint64_t cache_hits,
                                 double ms) {
  // GB here means 2^30 bytes: 1,610,612,736 bytes read prints as "1.50 GB".
  return fmt::format("{} pictures, {} hashed, read {:.2f} GB, {} cache hits, {:.0f} ms", pictures, hashed,
                     static_cast<double>(read_bytes) / 1073741824.0, cache_hits, ms);
}

}  // namespace kv
