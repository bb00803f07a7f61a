// The content-hash cache kept between runs (hash-cache.bin): key (exact path, size, mtime, kind) ->
// BLAKE3 hash; one LZ4 block of records behind its uncompressed length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr uint8_t HASH_PARTIAL = 0;
inline constexpr uint8_t HASH_CONTENT = 1;

struct HashKey {
  std::string path;  // exact path text: two names differing in case are two files here
  uint64_t size = 0;
  uint32_t mtime = 0;
  uint8_t kind = 0;
  bool operator==(const HashKey&) const = default;
};

struct HashKeyHasher {
  size_t operator()(const HashKey& k) const;
};

struct HashCache {
  std::unordered_map<HashKey, Hash32, HashKeyHasher> map;
  bool changed = false;  // an entry was added or replaced since the load: worth a save
  bool empty() const { return map.empty(); }
};

// Only paths whose text is their exact bytes (valid UTF-8) are cached; others are hashed every time.
bool hash_cache_can_key(std::string_view os_path);

// Missing, unreadable or damaged files give an empty cache (or the records before the damage).
HashCache hash_cache_load(const std::string& file);
HashCache hash_cache_parse(std::string_view bytes);
std::string hash_cache_serialize(const HashCache& cache);
// Creates the missing folders, then replaces the file whole (temporary file + rename).
std::expected<void, std::string> hash_cache_save(const HashCache& cache, const std::string& file);

std::optional<Hash32> hash_cache_lookup(const HashCache& cache, std::string_view path, uint64_t size,
                                        uint32_t mtime, uint8_t kind);
// Inserts or replaces; paths that cannot be keyed are left out.
void hash_cache_put(HashCache& cache, std::string_view path, uint64_t size, uint32_t mtime, uint8_t kind,
                    const Hash32& hash);
void hash_cache_put(HashCache& cache, HashKey key, const Hash32& hash);

}  // namespace kv
