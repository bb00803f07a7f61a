// The analyses tab over one folder: its largest files, the split of file bytes by age and by type.
// Read-only walks of the tree; the caller holds the tree lock and passes an id the tree holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/model/tree.h"

namespace kv {

inline constexpr size_t AGE_BUCKETS = 5;
inline constexpr size_t TYPE_EXTS_MAX = 30;
inline constexpr size_t TOP_FILES_MAX = 500;

struct AgeBucket {
  std::string label;
  uint64_t size = 0;
  uint64_t files = 0;
};

struct ExtStat {
  std::string ext;
  uint64_t size = 0;
  uint64_t files = 0;
};

struct TypeBucket {
  uint8_t cat = 0;
  uint64_t size = 0;
  uint64_t files = 0;
  std::vector<ExtStat> exts;  // largest first, at most TYPE_EXTS_MAX
};

// The labels of the five age buckets, youngest first.
const std::array<std::string_view, AGE_BUCKETS>& age_bucket_labels();

// Whole Unix seconds now; 0 before 1970.
uint64_t now_unix_seconds();

uint64_t age_bucket_of(uint64_t now, uint32_t mtime);

// Lower-cased (A–Z only) text after the name's last dot, "" without one or with 16+ bytes after it.
std::string extension_key(std::string_view name_bytes);

struct AgeFilter {
  uint64_t bucket = 0;
  uint64_t now = 0;
};

// Ids of the largest files below `start`, largest first, equal sizes higher id first; limit 1..500.
std::vector<uint32_t> top_files(const Tree& tree, uint32_t start, size_t limit, std::optional<AgeFilter> age,
                                std::optional<uint8_t> cat);
std::array<AgeBucket, AGE_BUCKETS> age_buckets(const Tree& tree, uint32_t start, uint64_t now);
// Categories with files, largest first (equal sizes in category order); each with its 30 largest extensions.
std::vector<TypeBucket> type_breakdown(const Tree& tree, uint32_t start);

// UTF-16 code units of a name's display text (characters above U+FFFF count 2).
uint64_t utf16_length(std::string_view name_bytes);

struct LongPath {
  uint32_t id = 0;
  uint64_t len = 0;
};
inline constexpr uint64_t LONG_PATH_UNITS = 260;
inline constexpr size_t LONG_PATHS_MAX = 5000;

// Files below `start` whose full path is longer than `threshold` units, longest first (ties lower id
// first), cut to `most`. Lengths are carried down the walk; no path text is built.
std::vector<LongPath> long_paths_scan(const Tree& tree, uint32_t start, uint64_t threshold, uint64_t most);

void age_buckets_json(std::string& out, const std::array<AgeBucket, AGE_BUCKETS>& buckets);
void type_buckets_json(std::string& out, const std::vector<TypeBucket>& buckets);

}  // namespace kv
