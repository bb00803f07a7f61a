/*
 * Tests the binary hash cache file: a 4-byte little-endian uncompressed length followed by one LZ4
 * block of records. Each record holds a 4-byte path length, the path, an 8-byte size, a 4-byte
 * mtime, a kind byte and a 32-byte hash. The file is built by hand here and checked through load,
 * parse, save, lookup and put, including damaged input, where only records that were read whole
 * are kept.
 */
#include "core/dupes/hashcache.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <filesystem>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Appends the low `bytes` bytes of v, least significant first.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string record(std::string_view path, uint64_t size, uint32_t mtime, uint8_t kind, uint8_t fill) {
  std::string r;
  put_le(r, path.size(), 4);
  r += path;
  put_le(r, size, 8);
  put_le(r, mtime, 4);
  r.push_back(static_cast<char>(kind));
  r.append(32, static_cast<char>(fill));
  return r;
}

// declared replaces the true length in the header, so the damaged-file cases can lie about it.
std::string pack(const std::string& data, int64_t declared = -1) {
  std::string out;
  put_le(out, declared < 0 ? data.size() : static_cast<uint64_t>(declared), 4);
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                               static_cast<int>(block.size()));
  out.append(block.data(), static_cast<size_t>(n));
  return out;
}

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

TEST(HashCache, HandMadeFileLoadsAndRoundTrips) {
  test::TempDir dir;
  const std::string data = record("/data/a.bin", 10, 100, 0, 0xAA) + record("/data/a.bin", 10, 100, 1, 0xBB) +
                           record("/data/k2", 5, 1, 2, 0xCC) + record("/data/a.bin", 10, 100, 0, 0xDD);
  const fs::path file = dir.path() / "hash-cache.bin";
  test::write_text(file, pack(data));
  HashCache c = hash_cache_load(file.string());
  // Four records, but two have the same path, size, time and kind, so three entries remain.
  EXPECT_EQ(c.map.size(), 3u);
  EXPECT_EQ(hash_cache_lookup(c, "/data/a.bin", 10, 100, 0), filled(0xDD));  // the later record wins
  EXPECT_EQ(hash_cache_lookup(c, "/data/a.bin", 10, 100, 1), filled(0xBB));
  EXPECT_FALSE(hash_cache_lookup(c, "/data/A.bin", 10, 100, 0));  // exact path text
  EXPECT_FALSE(hash_cache_lookup(c, "/data/a.bin", 11, 100, 0));
  // Kind is part of the key, so the kind-2 entry answers neither kind 0 nor kind 1.
  EXPECT_FALSE(hash_cache_lookup(c, "/data/k2", 5, 1, 0));
  EXPECT_FALSE(hash_cache_lookup(c, "/data/k2", 5, 1, 1));

  // Kind 2 survives a save; a missing folder is made.
  const fs::path again = dir.path() / "new/sub/hash-cache.bin";
  ASSERT_TRUE(hash_cache_save(c, again.string()));
  HashCache back = hash_cache_load(again.string());
  EXPECT_EQ(back.map, c.map);
  EXPECT_TRUE(back.map.count(HashKey{"/data/k2", 5, 1, 2}));
}

TEST(HashCache, DamagedFilesGiveWhatCanBeTrusted) {
  const std::string good = record("/a", 1, 2, 0, 1) + record("/b", 1, 2, 0, 2);
  std::string overrun = good;
  put_le(overrun, 1000, 4);  // a length that runs past the end
  overrun += "xyz";
  std::string bad_block = pack(good);
  // Corrupts a byte inside the compressed block and cuts its end, so decompression fails and
  // nothing is kept.
  bad_block[6] = static_cast<char>(0xFF);
  bad_block.resize(bad_block.size() - 3);
  struct Case {
    const char* what;
    std::string bytes;
    size_t entries;
  } cases[] = {
      {"empty", "", 0},
      {"three bytes", "\x01\x02\x03", 0},
      {"length only", std::string("\x10\0\0\0", 4), 0},
      {"oversized length", pack(good, 0x7FFFFFFF), 0},
      {"length beyond 255-fold", pack(good, 255 * static_cast<int64_t>(pack(good).size() - 4) + 17), 0},
      {"damaged block", bad_block, 0},
      {"overrunning record", pack(overrun), 2},
      {"trailing bytes", pack(good + "12"), 2},
      {"short block", pack(good, static_cast<int64_t>(good.size()) + 50), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_cache_parse(c.bytes).map.size(), c.entries) << c.what;
  EXPECT_TRUE(hash_cache_load("/nonexistent/hash-cache.bin").map.empty());
}

TEST(HashCache, PathsThatAreNotTextAreNeverKeyed) {
  HashCache c;
  // The \xe9 byte is not valid UTF-8, so put stores nothing. The same name in UTF-8 is stored and
  // found.
  hash_cache_put(c, "/data/caf\xe9", 1, 1, 0, filled(1));
  EXPECT_TRUE(c.map.empty());
  hash_cache_put(c, "/data/café", 1, 1, 0, filled(1));
  EXPECT_EQ(hash_cache_lookup(c, "/data/café", 1, 1, 0), filled(1));
}

}  // namespace
}  // namespace kv
