/*
 * Checks video fingerprints. video_similar accepts two clips only when their durations are close
 * and the floored mean Hamming distance of their frames is within the threshold. video_group seeds
 * groups without chaining, and dhash17 gives each frame a 512-bit hash. video_worker_count picks a
 * worker count from an override string and the processor count. The fingerprint cache survives a
 * save and load, and a damaged file is rejected as a whole.
 */
#include "core/dupes/simvideos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// A fingerprint whose frame i differs from the zero hash in bits[i] low bits of word 0.
VideoHash video(double duration, std::vector<int> bits, uint64_t size = 1, uint32_t w = 0, uint32_t h = 0) {
  VideoHash v;
  v.duration = duration;
  v.size = size;
  v.width = w;
  v.height = h;
  for (int b : bits) {
    FrameHash f{};
    // A shift by 64 is undefined in C++, so 64 or more bits is written as all ones.
    f[0] = b >= 64 ? ~uint64_t{0} : (uint64_t{1} << b) - 1;
    v.frames.push_back(f);
  }
  return v;
}

// The allowance grows with length: 2 s passes at ten seconds and 6 s at three hundred, whichever
// clip is longer.
TEST(VideoSimilar, DurationTolerance) {
  struct Case {
    double a, b;
    bool similar;
  };
  const Case cases[] = {{10, 12, true},      {10, 12.5, false}, {300, 306, true},
                        {300, 306.2, false}, {12, 10, true},    {NAN, 10, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(video_similar(video(c.a, {0, 0, 0, 0, 0}), video(c.b, {0, 0, 0, 0, 0}), 0), c.similar)
        << c.a << " / " << c.b;
  }
}

TEST(VideoSimilar, MeanFrameDistanceRoundsDown) {
  const VideoHash zero = video(10, {0, 0, 0, 0, 0});
  const VideoHash near = video(10, {3, 3, 3, 3, 4});
  // Frames differ by 3, 3, 3, 3 and 4 bits; 16 / 5 = 3.2 floors to 3.
  EXPECT_EQ(video_distance(zero, near), 3u);
  EXPECT_TRUE(video_similar(zero, near, 3)) << "a distance of exactly t passes";
  EXPECT_FALSE(video_similar(zero, near, 2));
  EXPECT_TRUE(video_similar(zero, zero, 0));
  FrameHash vertical{};
  vertical[7] = 1;
  VideoHash far = zero;
  far.frames[4] = vertical;
  // One differing bit in one of five frames averages 0.2, which floors to 0.
  EXPECT_EQ(video_distance(zero, far), 0u) << "1 bit over 5 frames";
}

TEST(VideoSimilar, UncomparableFingerprintsNeverMatch) {
  const VideoHash five = video(10, {0, 0, 0, 0, 0}), four = video(10, {0, 0, 0, 0}), none = video(10, {});
  // Thresholds up to and including kNoFrameDistance all fail.
  for (uint32_t t : {0u, 512u, kNoFrameDistance - 1, kNoFrameDistance}) {
    EXPECT_FALSE(video_similar(five, four, t)) << t;
    EXPECT_FALSE(video_similar(four, five, t)) << t;
    // A clip with no frames is never comparable, not even with itself.
    EXPECT_FALSE(video_similar(none, none, t)) << t;
  }
  // Unequal frame counts report kNoFrameDistance.
  EXPECT_EQ(video_distance(five, four), kNoFrameDistance);
}

TEST(VideoGroup, SeedsMembersAndOrder) {
  // A near B and C; B and C 8 bits apart on every frame.
  const VideoHash a = video(10, {0, 0, 0, 0, 0}, 30), b = video(10, {4, 4, 4, 4, 4}, 20);
  VideoHash c = video(10, {0, 0, 0, 0, 0}, 10);
  // c sets four bits of word 1 and b four bits of word 0, so each is 4 bits from a and 8 from the
  // other.
  for (auto& f : c.frames) f[1] = 0xF;
  // With no picture size given, the largest file, a, seeds and takes both.
  EXPECT_EQ(video_group({a, b, c}, 4), (MediaGroups{{0, 1, 2}}));
  // A near B only, B near C: A takes B, C is left alone (no chaining).
  const VideoHash c2 = video(10, {8, 8, 8, 8, 8}, 10);
  // c2 is 8 bits from a and 4 from b, but a has already taken b, so c2 stays alone.
  EXPECT_EQ(video_group({a, b, c2}, 4), (MediaGroups{{0, 1}}));
  // The larger picture seeds; on equal areas the larger file.
  EXPECT_EQ(video_group({video(10, {0, 0, 0, 0, 0}, 5, 10, 10), video(10, {0, 0, 0, 0, 0}, 1, 20, 20)}, 0),
            (MediaGroups{{1, 0}}));
  // With no picture size, the file of 9 bytes seeds.
  EXPECT_EQ(video_group({video(10, {0, 0, 0, 0, 0}, 5), video(10, {0, 0, 0, 0, 0}, 9)}, 0),
            (MediaGroups{{1, 0}}));
  // Groups by total size; equal totals keep the order they were formed in.
  const std::vector<VideoHash> two_groups = {
      video(10, {0, 0, 0, 0, 0}, 2, 9, 9), video(100, {0, 0, 0, 0, 0}, 2, 8, 8),
      video(10, {0, 0, 0, 0, 0}, 2, 7, 7), video(100, {0, 0, 0, 0, 0}, 2, 6, 6)};
  // Durations 10 and 100 never match, so areas 81 and 49 form one group and 64 and 36 the other;
  // each group totals 4 bytes.
  EXPECT_EQ(video_group(two_groups, 0), (MediaGroups{{0, 2}, {1, 3}}));
  std::vector<VideoHash> bigger = two_groups;
  bigger[3].size = 5;
  // Raising item 3 to 5 bytes brings its group to 7 and moves it first.
  EXPECT_EQ(video_group(bigger, 0), (MediaGroups{{1, 3}, {0, 2}}));
  EXPECT_TRUE(video_group({}, 10).empty());
  // One video forms no group.
  EXPECT_TRUE(video_group({a}, 10).empty());
}

// Words 0–3 hold the 256 horizontal bits, and words 4–7 hold the vertical ones.
TEST(FrameHash, UniformIsZeroAndNeighboursSetTheirHalf) {
  Image flat{40, 30, 3, std::vector<uint8_t>(40 * 30 * 3, 77)};
  EXPECT_EQ(dhash17(view_of(flat)), FrameHash{});
  // Brighter to the left: every horizontal bit, no vertical one.
  Image ramp{34, 17, 1, std::vector<uint8_t>(34 * 17)};
  for (uint32_t y = 0; y < 17; ++y)
    for (uint32_t x = 0; x < 34; ++x) ramp.pixels[y * 34 + x] = static_cast<uint8_t>(250 - 7 * x);
  const FrameHash h = dhash17(view_of(ramp));
  for (size_t w = 0; w < 4; ++w) EXPECT_EQ(h[w], ~uint64_t{0}) << w;
  for (size_t w = 4; w < 8; ++w) EXPECT_EQ(h[w], 0u) << w;
  // Brighter at the top, in one row only: the vertical bits of row 0, bit 256 + x.
  Image step{17, 17, 1, std::vector<uint8_t>(17 * 17, 10)};
  for (uint32_t x = 0; x < 17; ++x) step.pixels[x] = 200;
  const FrameHash v = dhash17(view_of(step));
  // Row 0 being brighter than row 1 fills bits 256 to 271, the low 16 bits of word 4. Here row 0
  // sits in the lowest bits, unlike in dhash9.
  EXPECT_EQ(v[4], 0xFFFFu);
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3] | v[5] | v[6] | v[7], 0u);
}

// Without an override, the count is half the processors, at least 2 and at most 8. An override of
// plain decimal digits, with an optional leading '+', is capped at 64, and 0 means every
// processor. Any other text, or a number beyond 64 bits, falls back to the default.
TEST(VideoWorkers, ProcessorRuleAndOverride) {
  struct Case {
    const char* jobs;
    unsigned cpus;
    unsigned want;
  };
  const Case cases[] = {
      {nullptr, 1, 2},
      {nullptr, 2, 2},
      {nullptr, 5, 2},
      {nullptr, 6, 3},
      {nullptr, 7, 3},
      {nullptr, 12, 6},
      {nullptr, 40, 8},
      {nullptr, 0, 2},
      {"3", 40, 3},
      {"+3", 40, 3},
      {"-3", 40, 8},
      {" 3", 40, 8},
      {"3 ", 40, 8},
      {"abc", 40, 8},
      {"", 40, 8},
      {"+", 40, 8},
      {"1000000000000", 7, 64},
      {"99999999999999999999", 7, 3},
      {"0", 12, 12},
      {"\xff", 7, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(video_worker_count(c.jobs, c.cpus), c.want) << (c.jobs ? c.jobs : "(unset)") << " " << c.cpus;
}

// The size needs more than 32 bits and the frame words sit near all ones, so truncation of either
// shows up. The second key differs only in case and holds two frames.
VideoCache sample_cache() {
  VideoCache cache;
  VideoCacheEntry e;
  e.size = 123456789012ull;
  e.mtime = 1700000000;
  e.duration = 4.04;
  e.width = 160;
  e.height = 120;
  for (int i = 0; i < 5; ++i) {
    FrameHash f{};
    for (size_t w = 0; w < 8; ++w) f[w] = ~uint64_t{0} - static_cast<uint64_t>(i * 8 + w);
    e.frames.push_back(f);
  }
  cache.map["/v/Clip.mp4"] = e;
  e.frames.resize(2);
  cache.map["/v/clip.mp4"] = e;  // exact paths: case makes another key
  return cache;
}

// Compares the maps key by key and field by field; the changed flag is not compared.
bool same(const VideoCache& a, const VideoCache& b) {
  if (a.map.size() != b.map.size()) return false;
  for (const auto& [k, e] : a.map) {
    auto it = b.map.find(k);
    if (it == b.map.end()) return false;
    const VideoCacheEntry& f = it->second;
    if (e.size != f.size || e.mtime != f.mtime || e.duration != f.duration || e.width != f.width ||
        e.height != f.height || e.frames != f.frames)
      return false;
  }
  return true;
}

TEST(VideoCacheFile, RoundTripsAndSavesWhole) {
  test::TempDir dir;
  // The file lies two missing folders deep, so saving must create them.
  const std::string file = dir.str() + "/deep/er/video-hash-cache-v2.json";
  const VideoCache cache = sample_cache();
  ASSERT_TRUE(video_cache_save(cache, file));
  EXPECT_TRUE(same(video_cache_load(file), cache));
  const std::string text = test::read_text(file);
  // Saved text is compact, with no space or newline anywhere.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"map\":{", 0), 0u);
  // A missing file loads as an empty cache.
  EXPECT_TRUE(video_cache_load(dir.str() + "/missing.json").map.empty());
}

// Runs under the sanitizers too: every fault gives an empty cache, never a part of one.
TEST(VideoCacheFile, DamagedFilesLoadAsEmpty) {
  // Every damaged text below empties the whole cache, not just the bad entry. The cases cover
  // entries of seven or five elements, a second element past 32 bits, and a negative or fractional
  // first element. They also cover a string third element, a frame of seven words, a word past 64
  // bits, a later entry whose frames are not a list, duplicate keys and trailing text.
  const std::string good = video_cache_serialize(sample_cache());
  ASSERT_TRUE(same(video_cache_parse(good), sample_cache()));
  const std::string f8 = "[0,0,0,0,0,0,0,0]";
  const std::string damaged[] = {
      "",
      "[]",
      "{}",
      R"({"map":[]})",
      R"({"map":{"/a":[1,2,3,4,5,[],7]}})",
      R"({"map":{"/a":[1,2,3,4,[]]}})",
      R"({"map":{"/a":[1,2,3,4,5,[]]}} x)",
      R"({"map":{"/a":[1,2,3,4,5,[]],"/a":[1,2,3,4,5,[]]}})",
      R"({"map":{"/a":[1,4294967296,3,4,5,[]]}})",
      R"({"map":{"/a":[-1,2,3,4,5,[]]}})",
      R"({"map":{"/a":[1.5,2,3,4,5,[]]}})",
      R"({"map":{"/a":[1,2,"3",4,5,[]]}})",
      R"({"map":{"/a":[1,2,3,4,5,[[0,0,0,0,0,0,0]]]}})",
      R"({"map":{"/a":[1,2,3,4,5,[[0,0,0,0,0,0,0,18446744073709551616]]]}})",
      R"({"map":{"/a":[1,2,3,4,5,[)" + f8 + "]],\"/b\":[1,2,3,4,5,7]}}",
      R"({"map":{},"map":{}})",
  };
  for (const std::string& text : damaged) EXPECT_TRUE(video_cache_parse(text).map.empty()) << text;
  // Every prefix, cut at steps of 7 characters, is incomplete JSON and must load empty.
  for (size_t cut = 0; cut + 1 < good.size(); cut += 7)
    EXPECT_TRUE(video_cache_parse(good.substr(0, cut)).map.empty()) << cut;
  // Unknown keys are skipped, the third element may be fractional, and trailing whitespace is
  // accepted.
  EXPECT_EQ(video_cache_parse(R"({"other":1,"map":{"/a":[1,2,3.5,4,5,[)" + f8 + "]]}} \n").map.size(), 1u);
}

}  // namespace
}  // namespace kv
