/*
 * Tests the JSON image-hash cache and image_hash_all. map keys a path to five numbers ending in a
 * pair of 64-bit hash words, and seg keys a path to four DHash128 values. Parsing is strict: any
 * flaw gives an empty cache, not a partial one. Saving writes the whole file and makes missing
 * folders. image_hash_all is checked on pictures made with ImageMagick for cache hits, misses,
 * undecodable files and names that are not UTF-8.
 */
#include "core/dupes/imagecache.h"

#include <gtest/gtest.h>

#include "fixtures/pictures.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

TEST(ImageCacheFile, RoundTripAndStrictReading) {
  ImageCache cache;
  cache.map["/p/a.jpg"] = {123, 1700000000, 640, 480, {0xFFFFFFFFFFFFFFFFull, 7}};
  cache.map["/p/Ä \"q\".png"] = {1, 2, 4000, 1000, {1, 2}};
  cache.seg["/p/Ä \"q\".png"] = {DHash128{1, 2}, DHash128{3, 4}, DHash128{5, 6}, DHash128{7, 8}};
  const std::string text = image_cache_serialize(cache);
  // The key's Ä takes two bytes, so the first blank, found two bytes after it, is the one in the
  // key itself. The output holds no other blank.
  EXPECT_EQ(text.find(' '), text.find("Ä") + 2);  // compact: the only blank is inside the key
  const ImageCache back = image_cache_parse(text);
  EXPECT_EQ(back.map, cache.map);
  EXPECT_EQ(back.seg, cache.seg);
  // An unknown key and blanks around the object are accepted.
  EXPECT_EQ(image_cache_parse("  {\"other\":1,\"map\":{\"/x\":[1,2,3,4,[5,6]]}}\n").map.size(), 1u);
  // Rejected in order: empty text, no map, a repeated map key, trailing text, a repeated path, a
  // value above 32 bits, a negative number, a fraction, too few fields, three segment hashes
  // instead of four, seg not an object, and too deep a nesting.
  const char* refused[] = {
      "",
      "{\"seg\":{}}",
      "{\"map\":{},\"map\":{}}",
      "{\"map\":{}} x",
      "{\"map\":{\"/x\":[1,2,3,4,[5,6]],\"/x\":[1,2,3,4,[5,6]]}}",
      "{\"map\":{\"/x\":[1,4294967296,3,4,[5,6]]}}",
      "{\"map\":{\"/x\":[-1,2,3,4,[5,6]]}}",
      "{\"map\":{\"/x\":[1,2,3,4,[5,6.5]]}}",
      "{\"map\":{\"/x\":[1,2,3,[5,6]]}}",
      "{\"map\":{\"/x\":[1,2,3,4,[5,6]]},\"seg\":{\"/x\":[[1,2],[3,4],[5,6]]}}",
      "{\"map\":{\"/x\":[1,2,3,4,[5,6]]},\"seg\":[]}",
      "{\"map\":{\"/x\":[1,2,3,4,[[[[[5]]]]]]}}",
  };
  for (const char* t : refused) {
    const ImageCache c = image_cache_parse(t);
    EXPECT_TRUE(c.map.empty() && c.seg.empty()) << t;
  }
}

TEST(ImageCacheFile, SaveCreatesFoldersAndReplacesWhole) {
  test::TempDir dir;
  const std::string file = (dir.path() / "new/deeper/image-hash-cache.json").string();
  ImageCache cache;
  cache.map["/a"] = {1, 2, 3, 4, {5, 6}};
  ASSERT_TRUE(image_cache_save(cache, file));
  EXPECT_EQ(image_cache_load(file).map, cache.map);
  cache.map.clear();
  ASSERT_TRUE(image_cache_save(cache, file));
  // The empty cache replaces the earlier contents whole.
  EXPECT_EQ(test::read_text(file), "{\"map\":{},\"seg\":{}}");
  // Only the cache file is left in the folder after two saves.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "new/deeper"), {}), 1);
  EXPECT_TRUE(image_cache_load((dir.path() / "missing.json").string()).map.empty());
}

struct HashRun {
  std::vector<MediaHash> hashes;
  uint64_t done, total, read, hits;
};

HashRun hash_all(const std::vector<MediaItem>& items, ImageCache& cache, bool cancelled = false) {
  SimProgress p;
  p.cancelled = cancelled;
  auto hashes = image_hash_all(items, cache, p);
  return {std::move(hashes), p.done.load(), p.total.load(), p.read_bytes.load(), p.cache_hits.load()};
}

TEST(ImageHashAll, CacheHitsMissesAndFailures) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  const std::string art = "-size 120x90 gradient:red-blue -swirl 120";
  std::vector<MediaItem> items;
  auto add = [&](const std::string& name, const std::string& args) {
    const std::string path = test::make_picture(dir.path(), name, args);
    ASSERT_FALSE(path.empty()) << name;
    // Item ids follow their position, so hashes can be matched back to items.
    items.push_back({path, std::filesystem::file_size(path), static_cast<uint32_t>(items.size()), 1000});
  };
  add("IMG.jpg", art);
  add("img.jpg", art + " -flop");
  add("long.png", "-size 800x100 gradient:red-blue");
  // The 0xFF byte makes the name invalid UTF-8, so this picture is hashed but never keyed in the
  // cache.
  add("bad\xFF.png", art);
  test::write_text(dir.path() / "broken.gif", "GIF89a not really");
  items.push_back({(dir.path() / "broken.gif").string(), 17, 9, 1000});

  ImageCache cache;
  HashRun first = hash_all(items, cache);
  // The broken GIF fails to decode, so five items give four hashes, while all five count as done.
  ASSERT_EQ(first.hashes.size(), 4u);
  EXPECT_EQ(first.total, 5u);
  EXPECT_EQ(first.done, 5u);
  EXPECT_EQ(first.hits, 0u);
  EXPECT_EQ(first.hashes[2].id, 2u);
  EXPECT_EQ(first.hashes[2].width, 800u);
  // The 800×100 picture gets segment hashes. The 120×90 one does not.
  EXPECT_TRUE(first.hashes[2].segments);
  EXPECT_FALSE(first.hashes[0].segments);
  EXPECT_NE(first.hashes[0].hash, first.hashes[1].hash);
  // Exact path text keys: IMG.jpg and img.jpg are two entries; the non-UTF-8 name has none.
  EXPECT_EQ(cache.map.size(), 3u);
  EXPECT_EQ(cache.seg.size(), 1u);
  EXPECT_TRUE(cache.changed);

  cache.changed = false;
  HashRun second = hash_all(items, cache);
  EXPECT_EQ(second.hits, 3u);
  EXPECT_FALSE(cache.changed) << "hits and unkeyed names store nothing: no save";
  // Only the uncached picture and the 17-byte broken file are read again.
  EXPECT_EQ(second.read, items[3].size + 17);  // the uncached name and the broken file are read again
  EXPECT_EQ(second.hashes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(second.hashes[i].hash, first.hashes[i].hash) << i;
    EXPECT_EQ(second.hashes[i].segments, first.hashes[i].segments) << i;
  }

  // A new time is a miss; a long picture whose segments went missing is decoded again.
  items[0].mtime = 2000;
  cache.seg.clear();
  HashRun third = hash_all(items, cache);
  // The new time makes IMG.jpg miss. long.png lacks its segments, so it is decoded again, which
  // leaves img.jpg as the only hit.
  EXPECT_EQ(third.hits, 1u);
  EXPECT_EQ(third.read, items[0].size + items[2].size + items[3].size + 17);
  EXPECT_EQ(cache.map.at(items[0].path).mtime, 2000u);
  EXPECT_EQ(cache.seg.size(), 1u);
  EXPECT_TRUE(cache.changed);

  // Cancelled from the start: total is still set to 5, but nothing is done or returned.
  HashRun cancelled = hash_all(items, cache, true);
  EXPECT_TRUE(cancelled.hashes.empty());
  EXPECT_EQ(cancelled.done, 0u);
  EXPECT_EQ(cancelled.total, 5u);
}

}  // namespace
}  // namespace kv
