// The fingerprint records of the similar-picture and similar-video searches: what their jobs store and
// their status calls group at the asked threshold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// A picture's difference hash: word 0 the 64 horizontal bits, word 1 the 64 vertical bits, the bit of
// row y and column x at 63 - (8 y + x).
using DHash128 = std::array<uint64_t, 2>;
// A 17 x 16 difference hash of a video still: 256 bits, bit k in bit k mod 64 of word k / 64.
using DHash256 = std::array<uint64_t, 4>;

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
  std::vector<DHash256> frames;
  uint64_t size = 0;
  double duration = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace kv
