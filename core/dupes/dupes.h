// Duplicate files under one folder: size groups copied out of the tree, then partial and whole-content
// BLAKE3 hashes on the worker pool (through the hash cache), hard links of one file counted once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dupes/hashcache.h"
#include "core/model/tree.h"

namespace kv {

inline constexpr uint64_t DUPES_WINDOW = 65536;
inline constexpr uint64_t DUPES_SMALL = 131072;  // files up to here are hashed whole in stage 1

struct DupeFile {
  std::string path;  // exact path bytes (node_nt_path); also the cache key when it is valid UTF-8
  uint64_t size = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
};
using SizeGroup = std::vector<DupeFile>;

struct DupeGroup {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> locked;
  uint64_t size = 0;
  uint64_t wasted = 0;
};

// Counters of one hashing job, read by its status command while workers add to them.
struct DupesProgress {
  std::atomic<uint64_t> done_bytes{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint8_t> stage{0};  // 0 waiting, 1 partial hashes, 2 content hashes, 3 done
  std::atomic<bool> cancel{false};
};

struct PartialHash {
  Hash32 hash{};
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Candidates below `start`, two or more per size, largest size first. Caller holds the tree lock.
// `exts` holds lower-case extensions without the dot; empty takes every file.
std::vector<SizeGroup> dupes_size_groups(const Tree& tree, uint32_t start, uint64_t min_size,
                                         const std::vector<std::string>& exts);

// The groups of identical copies, `wasted` largest first; the cache gains what was hashed.
std::vector<DupeGroup> dupes_find(std::vector<SizeGroup> groups, HashCache& cache, DupesProgress& progress);

// BLAKE3 of the recorded size (8 bytes LE), the first 64 KiB and, above 128 KiB, the last 64 KiB; the
// whole file up to 128 KiB. None when the file cannot be read or is no longer the size and time the
// scan recorded.
std::optional<PartialHash> dupes_partial_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                              DupesProgress& progress);
// BLAKE3 of the whole content; none on a read error, a cancel, or a size other than `size`.
std::optional<Hash32> dupes_full_hash(const std::string& path, uint64_t size, DupesProgress& progress);

// A job's cache shared by its workers.
struct LockedHashCache {
  std::mutex lock;
  HashCache cache;
};
// The partial hash through the cache; the lock is never held across a read.
std::optional<Hash32> cached_partial_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                          LockedHashCache& cache, DupesProgress& progress);

// The whole-content hash through the cache (kind 1); files up to 128 KiB need none and get 32 zero
// bytes, as their partial hash already covered them. Adds the file's size to `done_bytes` either way.
std::optional<Hash32> cached_full_hash(const std::string& path, uint64_t size, uint32_t mtime,
                                       LockedHashCache& cache, DupesProgress& progress);

// Stable, `wasted` largest first.
void group_sort_wasted(std::vector<DupeGroup>& groups);

}  // namespace kv
