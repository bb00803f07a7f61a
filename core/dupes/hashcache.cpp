/*
 * Reads and writes the content-hash cache kept between runs, and answers lookups and stores
 * against it. On disk it is a 4-byte little-endian uncompressed length followed by one LZ4 block.
 * Inside, each record is a 4-byte path length, the path bytes, an 8-byte size, a 4-byte mtime, a
 * kind byte and a 32-byte hash, all little-endian. Parsing keeps every whole record before the
 * first short one. Stores mark the cache changed only when a key is new or its hash differs, and
 * that flag is what makes a save worthwhile.
 */
#include "core/dupes/hashcache.h"

#include <lz4.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/base/atomic_file.h"
#include "core/base/text.h"

namespace kv {

namespace {

// Bytes in a record besides the path: length prefix 4, size 8, mtime 4, kind 1, hash 32, so 49 in
// all; a path "a/b" gives a 52-byte record.
constexpr size_t kRecordFixed = 4 + 8 + 4 + 1 + 32;

// Little-endian read of `bytes` bytes, built from the highest byte down; the caller must have
// checked that they are in range.
uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// All four key fields feed the hash, as operator== compares all four: size, mtime shifted into the
// high half and kind into the top byte are folded into one value, then mixed into the path's hash.
size_t HashKeyHasher::operator()(const HashKey& k) const {
  size_t h = std::hash<std::string>{}(k.path);
  h ^= std::hash<uint64_t>{}(k.size ^ (uint64_t{k.mtime} << 32) ^ (uint64_t{k.kind} << 56)) +
       0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

bool hash_cache_can_key(std::string_view os_path) {
  return is_valid_utf8(os_path);
}

HashCache hash_cache_parse(std::string_view bytes) {
  HashCache cache;
  // Fewer than 4 bytes cannot hold the length header, so the result is an empty cache.
  if (bytes.size() < 4) return cache;
  const uint64_t declared = get_le(bytes.data(), 4);
  const uint64_t packed = bytes.size() - 4;
  // A block expands at most 255-fold; a larger claim is a damaged length, not a buffer to allocate.
  if (declared > 255 * packed + 16 || declared > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) ||
      packed > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE))
    return cache;
  std::string data(declared, '\0');
  int got = LZ4_decompress_safe(bytes.data() + 4, data.data(), static_cast<int>(packed),
                                static_cast<int>(declared));
  // A block that fails to decompress gives up all records, because the records only exist after
  // decompression.
  if (got < 0) return cache;
  // Decompression may yield fewer bytes than declared; only those bytes are walked.
  data.resize(static_cast<size_t>(got));

  size_t pos = 0;
  // Each pass needs the 4-byte length first, then room for the path and the remaining 45 fixed
  // bytes; a shorter tail ends the walk and keeps everything read so far.
  while (data.size() - pos >= 4) {
    const uint64_t n = get_le(data.data() + pos, 4);
    if (data.size() - pos - 4 < n + kRecordFixed - 4) break;
    const char* p = data.data() + pos + 4;
    HashKey key;
    key.path = lossy_utf8(std::string_view(p, n));
    p += n;
    key.size = get_le(p, 8);
    key.mtime = static_cast<uint32_t>(get_le(p + 8, 4));
    key.kind = static_cast<uint8_t>(p[12]);
    Hash32 hash;
    std::memcpy(hash.data(), p + 13, 32);
    // A key that appears twice keeps the later record's hash.
    cache.map.insert_or_assign(std::move(key), hash);
    pos += 4 + n + kRecordFixed - 4;
  }
  return cache;
}

// A missing file or a failed read gives an empty cache rather than an error, so a first run simply
// starts cold.
HashCache hash_cache_load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return hash_cache_parse(bytes);
}

std::string hash_cache_serialize(const HashCache& cache) {
  std::string data;
  // The reservation is only a size hint; paths longer than it just make the string grow.
  data.reserve(cache.map.size() * 120);
  for (const auto& [key, hash] : cache.map) {
    put_le(data, key.path.size(), 4);
    data += key.path;
    put_le(data, key.size, 8);
    put_le(data, key.mtime, 4);
    data.push_back(static_cast<char>(key.kind));
    data.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  // LZ4 takes an int-sized input, so a larger cache serializes to nothing, and hash_cache_save
  // reports that as an error.
  if (data.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return {};
  std::string out;
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  out.resize(4 + static_cast<size_t>(bound));
  const int n = LZ4_compress_default(data.data(), out.data() + 4, static_cast<int>(data.size()), bound);
  out.resize(4 + static_cast<size_t>(n > 0 ? n : 0));
  // The header holds the uncompressed length, which hash_cache_parse reads back as the declared
  // size it allocates.
  for (int i = 0; i < 4; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return out;
}

std::expected<void, std::string> hash_cache_save(const HashCache& cache, const std::string& file) {
  const std::string bytes = hash_cache_serialize(cache);
  if (bytes.empty()) return std::unexpected(std::string("the cache is too large for one block"));
  return write_file_atomic_mkdirs(file, bytes);
}

std::optional<Hash32> hash_cache_lookup(const HashCache& cache, std::string_view path, uint64_t size,
                                        uint32_t mtime, uint8_t kind) {
  // An empty map answers without copying the path into a key; a path that cannot be keyed never
  // matches.
  if (cache.map.empty() || !hash_cache_can_key(path)) return std::nullopt;
  auto it = cache.map.find(HashKey{std::string(path), size, mtime, kind});
  if (it == cache.map.end()) return std::nullopt;
  return it->second;
}

void hash_cache_put(HashCache& cache, std::string_view path, uint64_t size, uint32_t mtime, uint8_t kind,
                    const Hash32& hash) {
  if (!hash_cache_can_key(path)) return;
  hash_cache_put(cache, HashKey{std::string(path), size, mtime, kind}, hash);
}

void hash_cache_put(HashCache& cache, HashKey key, const Hash32& hash) {
  auto [it, fresh] = cache.map.try_emplace(std::move(key), hash);
  // Re-storing an identical hash leaves `fresh` false, so a run that only confirms entries does
  // not trigger a save.
  if (!fresh && it->second != hash) it->second = hash, fresh = true;
  // Once set, `changed` stays set until the caller clears it.
  cache.changed = cache.changed || fresh;
}

}  // namespace kv
