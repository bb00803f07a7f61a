// The fingerprint records of the similar-picture and similar-video searches (what their jobs store and
// their status calls group at the asked threshold), and the extensions that make a picture or a video.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The extensions (ASCII, any case) that make a file a picture or a video, for the preview and the
// similar-media searches alike.
inline constexpr std::array<std::string_view, 6> kPictureExtensions = {"png",  "jpg", "jpeg",
                                                                       "webp", "bmp", "gif"};
inline constexpr std::array<std::string_view, 11> kVideoExtensions = {
    "mp4", "mkv", "mov", "webm", "avi", "m4v", "wmv", "flv", "mpg", "mpeg", "ts"};

// A picture's difference hash: word 0 the 64 horizontal bits, word 1 the 64 vertical bits, the bit of
// row y and column x at 63 - (8 y + x).
using DHash128 = std::array<uint64_t, 2>;
// The difference hash of a 17 x 17 video still: 512 bits, bit k in bit k mod 64 of word k / 64;
// words 0-3 compare horizontal neighbours, words 4-7 vertical ones.
using FrameHash = std::array<uint64_t, 8>;

struct MediaHash {
  uint32_t id = 0;
  std::string path;
  uint64_t size = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  DHash128 hash{};
  std::optional<std::array<DHash128, 4>> segments;  // long pictures only, top to bottom or left to right
};

struct VideoHash {
  std::string path;
  std::vector<FrameHash> frames;  // in the order of the frame times; 5 when fresh
  uint64_t size = 0;
  double duration = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace kv
