#include "core/dupes/simvideos.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string_view>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "platform/readfile.h"

namespace kv {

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
  if (std::isnan(d1) || std::isnan(d2)) return false;
  const double tolerance = std::max(0.02 * std::max(d1, d2), 2.0);
  if (std::fabs(d1 - d2) > tolerance) return false;
  // Fingerprints that cannot be compared never match, not even at the largest threshold.
  const uint32_t d = video_distance(a, b);
  return d != kNoFrameDistance && d <= threshold;
}

std::vector<std::vector<size_t>> video_group(const std::vector<VideoHash>& list, uint32_t threshold) {
  const size_t n = list.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  auto area = [&](size_t i) { return uint64_t{list[i].width} * list[i].height; };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (area(x) != area(y)) return area(x) > area(y);
    return list[x].size > list[y].size;
  });
  std::vector<uint8_t> taken(n, 0), pass(n, 0);
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    const VideoHash& seed = list[order[i]];
    tbb::parallel_for(
        i + 1, n, [&](size_t j) { pass[j] = !taken[j] && video_similar(seed, list[order[j]], threshold); });
    std::vector<size_t> group;
    for (size_t j = i + 1; j < n; ++j)
      if (pass[j]) group.push_back(j);
    if (group.empty()) continue;
    taken[i] = 1;
    for (size_t& j : group) {
      taken[j] = 1;
      j = order[j];
    }
    group.insert(group.begin(), order[i]);
    groups.push_back(std::move(group));
  }
  auto bytes = [&](const std::vector<size_t>& g) {
    uint64_t sum = 0;
    for (size_t i : g) sum += list[i].size;
    return sum;
  };
  std::vector<uint64_t> totals;
  for (const auto& g : groups) totals.push_back(bytes(g));
  std::vector<size_t> by_size(groups.size());
  std::iota(by_size.begin(), by_size.end(), size_t{0});
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t x, size_t y) { return totals[x] > totals[y]; });
  std::vector<std::vector<size_t>> out;
  out.reserve(groups.size());
  for (size_t g : by_size) out.push_back(std::move(groups[g]));
  return out;
}

namespace {

// An unsigned decimal with an optional "+": no blanks, no sign but that, at most 64 bits.
std::optional<uint64_t> parse_jobs(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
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
  const unsigned p = cpus == 0 ? 4 : cpus;
  return std::clamp(p / 2, 2u, 8u);
}

namespace {

std::optional<FrameHash> frame_from_json(const Json& v) {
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
  if (!doc || !doc->is_object()) return {};
  auto map = doc->find("map");
  if (map == doc->end() || !map->is_object()) return {};
  VideoCache cache;
  for (const auto& [key, value] : map->items()) {
    auto entry = entry_from_json(value);
    if (!entry) return {};
    cache.emplace(key, std::move(*entry));
  }
  return cache;
}

VideoCache video_cache_load(const std::string& file) {
  auto text = read_file_bytes(file);
  return text ? video_cache_parse(*text) : VideoCache{};
}

std::string video_cache_serialize(const VideoCache& cache) {
  std::string out = "{\"map\":{";
  bool first = true;
  for (const auto& [key, e] : cache) {
    // A value the reader would refuse must not cost the whole file.
    if (!is_valid_utf8(key) || !std::isfinite(e.duration)) continue;
    if (!first) out += ',';
    first = false;
    json_write_string(out, key);
    out += fmt::format(":[{},{},{},{},{},[", e.size, e.mtime, e.duration, e.width, e.height);
    for (size_t f = 0; f < e.frames.size(); ++f) {
      if (f) out += ',';
      out += fmt::format("[{}]", fmt::join(e.frames[f], ","));
    }
    out += "]]";
  }
  out += "}}";
  return out;
}

std::expected<void, std::string> video_cache_save(const VideoCache& cache, const std::string& file) {
  return write_file_atomic_mkdirs(file, video_cache_serialize(cache));
}

}  // namespace kv
