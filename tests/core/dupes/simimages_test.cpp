/*
 * Checks the picture side of similarity search. dhash9 reduces a picture to a 128-bit hash,
 * segment_hashes adds four strip hashes for long pictures, and image_similar compares MediaHash
 * records by bit distance or, for long pictures, strip by strip. name_pattern and media_sequences
 * set aside numbered runs of files in one folder, and media_group then seeds groups among the
 * rest. media_candidates picks the files of a Tree that enter this path. Hashes are mostly built
 * by hand, so every distance the tests use is known exactly.
 */
#include "core/dupes/simimages.h"

#include <gtest/gtest.h>

#include <random>

#include "fixtures/pictures.h"
#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// Fills a w × h RGB picture from a seeded generator, so equal seeds give equal pixels and crops of
// it hash alike on every run. Each byte keeps the low 8 bits of one draw.
Image noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image img;
  img.width = w, img.height = h, img.channels = 3;
  img.pixels.resize(size_t{w} * h * 3);
  for (auto& p : img.pixels) p = static_cast<uint8_t>(rng());
  return img;
}

TEST(Dhash9, UniformIsZeroAndBitsFollowTheRowOrder) {
  Image flat;
  flat.width = 50, flat.height = 40, flat.channels = 4;
  flat.pixels.assign(50 * 40 * 4, 77);
  // A constant picture has no brighter neighbour anywhere, so both words stay zero whatever its
  // size or channel count.
  EXPECT_EQ(dhash9(view_of(flat)), (DHash128{0, 0}));
  // 9 x 9 grey falling to the right: every horizontal bit set, no vertical one; then only row 0 bright.
  Image falling;
  falling.width = 9, falling.height = 9, falling.channels = 1;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) falling.pixels.push_back(static_cast<uint8_t>(200 - 20 * x));
  EXPECT_EQ(dhash9(view_of(falling)), (DHash128{~0ull, 0}));
  Image top = falling;
  std::fill(top.pixels.begin(), top.pixels.end(), 0);
  std::fill(top.pixels.begin(), top.pixels.begin() + 9, 255);
  // Only the comparisons between row 0 and row 1 differ, and they fill the top byte of word 1: the
  // first row's vertical bits are the most significant.
  EXPECT_EQ(dhash9(view_of(top)), (DHash128{0, 0xFF00000000000000ull}));
}

// A picture is long when its long side is more than three times the short one. Strips split the
// long side at floor(i × L / 4), and the last strip takes the remainder.
TEST(SegmentHashes, LongRuleAndStripBoundaries) {
  EXPECT_FALSE(is_long_picture(3000, 1000));
  EXPECT_TRUE(is_long_picture(3001, 1000));
  // 4 against 1 is more than 3.
  EXPECT_TRUE(is_long_picture(4, 0));  // a side of 0 counts as 1
  // 1 against 1 is not.
  EXPECT_FALSE(is_long_picture(0, 0));
  const Image wide = noise(3001, 40, 1);
  const ImageView v = view_of(wide);
  const auto segs = segment_hashes(v);
  // 3001 / 4 = 750.25, so the starts are 0, 750, 1500 and 2250, and the last strip runs to 3001,
  // which makes it 751 wide.
  const uint32_t starts[] = {0, 750, 1500, 2250}, widths[] = {750, 750, 750, 751};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(segs[i], dhash9(crop(v, starts[i], 0, widths[i], 40))) << i;
  const Image tall = noise(40, 130, 2);
  // 3 × 130 / 4 = 97.5 floors to 97, leaving 130 − 97 = 33 rows for the last strip of a tall
  // picture.
  EXPECT_EQ(segment_hashes(view_of(tall))[3], dhash9(crop(view_of(tall), 0, 97, 40, 33)));
}

// Builds a MediaHash with only the fields that image_similar and media_group read; path and id
// keep their defaults.
MediaHash fp(uint32_t w, uint32_t h, DHash128 hash, uint64_t size = 1,
             std::optional<std::array<DHash128, 4>> segs = std::nullopt) {
  MediaHash m;
  m.width = w, m.height = h, m.hash = hash, m.size = size, m.segments = segs;
  return m;
}

TEST(ImageSimilar, ThresholdsAndTheLongPictureRules) {
  const MediaHash a = fp(100, 100, {0, 0}), b = fp(100, 100, {1, 0}), far = fp(100, 100, {~0ull, ~0ull});
  // A distance equal to the threshold passes, and b differs from a in one bit.
  EXPECT_TRUE(image_similar(a, a, 0));
  EXPECT_FALSE(image_similar(a, b, 0));
  EXPECT_TRUE(image_similar(a, b, 1));
  // Every bit of both words differs.
  EXPECT_EQ(hash_distance(a.hash, far.hash), 128u);
  EXPECT_FALSE(image_similar(a, far, 127));
  EXPECT_TRUE(image_similar(a, far, 128));
  const std::array<DHash128, 4> segs{};
  // 3.05 against 2.95: the aspects agree but the one that is not long has no segments.
  EXPECT_FALSE(image_similar(fp(305, 100, {0, 0}, 1, segs), fp(295, 100, {0, 0}), 128));
  // Both pictures are long, with aspects 4.0 and 4.3. Their whole hashes differ, but their equal
  // segments match at 0, so long pictures are judged by segments alone.
  EXPECT_TRUE(image_similar(fp(400, 100, {0, 0}, 1, segs), fp(430, 100, {9, 9}, 1, segs), 0));
  // Aspects 4.0 and 4.5 are too far apart: equal hashes do not help even at the widest threshold.
  EXPECT_FALSE(image_similar(fp(400, 100, {0, 0}, 1, segs), fp(450, 100, {0, 0}, 1, segs), 128));
  std::array<DHash128, 4> off = segs;
  off[3] = {3, 0};
  // One segment two bits apart fails at threshold 1 and passes at 2.
  EXPECT_FALSE(image_similar(fp(100, 400, {0, 0}, 1, segs), fp(100, 400, {0, 0}, 1, off), 1));
  EXPECT_TRUE(image_similar(fp(100, 400, {0, 0}, 1, segs), fp(100, 400, {0, 0}, 1, off), 2));
  // Sides of zero do not stop two equal hashes from matching.
  EXPECT_TRUE(image_similar(fp(0, 0, {0, 0}), fp(0, 0, {0, 0}), 0));
}

// Skipped without the convert tool. Decoding goes through hash_decode_floor, and every re-encoded
// or half-size copy must stay within 4 bits of the PNG's hash.
TEST(Fingerprint, OnePictureInEveryFormatAndAtHalfSizeHashesAlike) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  const std::string art =
      "-size 640x480 gradient:'rgb(240,200,40)'-'rgb(20,40,160)' -swirl 240 "
      "-fill white -draw 'circle 200,200 260,260' -fill black -draw 'rectangle 400,50 600,150'";
  const std::string png = test::make_picture(dir.path(), "a.png", art);
  ASSERT_FALSE(png.empty());
  auto base = open_image(png, hash_decode_floor);
  ASSERT_TRUE(base);
  const DHash128 want = fingerprint_picture(*base).hash;
  // A zero hash would match any flat picture, so the artwork must set some bits.
  EXPECT_NE(want, (DHash128{0, 0}));
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"a.jpg", " -quality 90"},
                                                        {"a.webp", ""},
                                                        {"a.gif", ""},
                                                        {"BMP3:a.bmp", ""},
                                                        {"half.png", " -resize 50%"},
                                                        {"half.jpg", " -resize 50% -quality 90"}}) {
    const std::string path = test::make_picture(dir.path(), name, art + args);
    auto pic = open_image(path, hash_decode_floor);
    ASSERT_TRUE(pic) << name;
    EXPECT_LE(hash_distance(fingerprint_picture(*pic).hash, want), 4u) << name;
  }
  // Long pictures keep their header size and carry segments.
  auto strip = open_image(test::make_picture(dir.path(), "strip.jpg", "-size 2000x400 gradient:red-blue"),
                          hash_decode_floor);
  ASSERT_TRUE(strip);
  const PictureFingerprint long_fp = fingerprint_picture(*strip);
  EXPECT_EQ(std::make_pair(long_fp.width, long_fp.height), std::make_pair(2000u, 400u));
  EXPECT_TRUE(long_fp.segments);
  // The decoded pixels are shrunk below the header width but stay at least 288 wide, while the
  // fingerprint reports the header size.
  EXPECT_GE(strip->image.width, 288u);
  EXPECT_LT(strip->image.width, 2000u);
  // A long picture and its JPEG copy (decoded shrunk) stay alike strip by strip at the page's first
  // threshold, 4.
  const auto record = [&](const std::string& name, const std::string& args) {
    auto pic = open_image(test::make_picture(dir.path(), name, args), hash_decode_floor);
    // A file that fails to open gives a default fingerprint with no segments, which the assertion
    // below catches.
    const PictureFingerprint f = pic ? fingerprint_picture(*pic) : PictureFingerprint{};
    return fp(f.width, f.height, f.hash, 1, f.segments);
  };
  const std::string plasma = "-seed 3 -size 1600x400 plasma:fractal";
  const MediaHash long_png = record("long.png", plasma),
                  long_jpg = record("long.jpg", plasma + " -quality 90");
  ASSERT_TRUE(long_png.segments && long_jpg.segments);
  EXPECT_TRUE(image_similar(long_png, long_jpg, 4));
}

// Names are lowercased, and a run of digits joined by dots or dashes becomes one #. A name without
// digits has no pattern.
TEST(NamePattern, RunsOfDigitsBecomeOneMark) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"IMG_20230101_123456.JPG", "img_#.jpg"},
      {"2023-01-01 12.30.45.jpg", "# #.jpg"},
      {"ver1.2.3-beta.png", "ver#-beta.png"},
      {"a-1.png", "a-#.png"},
      {"a1b2.jpg", "a#b#.jpg"},
      {"1-2.jpg", "#.jpg"},
      {"cover.jpg", std::nullopt},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(name_pattern(name), want) << name;
  // Different numbers in the same places give the same pattern.
  EXPECT_EQ(name_pattern("a3b4.jpg"), name_pattern("a1b2.jpg"));
  EXPECT_EQ(name_pattern("7.jpg"), name_pattern("1-2.jpg"));
  // Lowercasing covers non-ASCII letters as well.
  EXPECT_EQ(name_pattern("Ä1.JPG"), "ä#.jpg");
}

MediaHash named(const std::string& path, uint64_t size, DHash128 hash = {0, 0}) {
  MediaHash m = fp(100, 100, hash, size);
  m.path = path;
  return m;
}

// Five files of one pattern in one folder, compared without case, form a sequence. Sequences come
// largest in bytes first, and in_sequence flags each input position.
TEST(MediaSequences, FiveInOneFolderFormASequenceAndLeaveTheGrouping) {
  std::vector<MediaHash> items;
  for (int i = 1; i <= 4; ++i) items.push_back(named("/p/scan " + std::to_string(i) + ".jpg", 10));
  items.push_back(named("/q/scan 9.jpg", 10));
  // Four files in /p and one in /q span two folders, so no folder reaches five.
  EXPECT_TRUE(media_sequences(items).sequences.empty());
  items.push_back(named("/P/Scan 5.JPG", 10));
  items.push_back(named("/x/other.jpg", 10));
  for (int i = 0; i < 5; ++i) items.push_back(named("/y/b" + std::to_string(i) + ".png", 100));
  const MediaSequences seqs = media_sequences(items);
  ASSERT_EQ(seqs.sequences.size(), 2u);
  EXPECT_EQ(seqs.sequences[0].folder, "/y");
  EXPECT_EQ(seqs.sequences[0].bytes, 500u);
  const MediaSequence& scans = seqs.sequences[1];
  EXPECT_EQ(scans.pattern, "scan #.jpg");
  EXPECT_EQ(scans.folder, "/P");  // "/P/Scan 5.JPG" sorts first by its bytes
  // Positions index the input vector; the uppercase name joins the /p scans.
  EXPECT_EQ(scans.members, (std::vector<uint32_t>{5, 0, 1, 2, 3}));
  EXPECT_EQ(scans.bytes, 50u);
  EXPECT_EQ(seqs.in_sequence, (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
  // All twelve hash alike: only the two outside sequences are grouped.
  EXPECT_EQ(media_group(items, 0, seqs.in_sequence), (MediaGroups{{4, 6}}));
  // Empty input gives no sequences.
  EXPECT_TRUE(media_sequences({}).sequences.empty());
}

// A seed takes everything within the threshold of itself. Taken items never seed again, so B's
// nearness to C cannot pull C in.
TEST(MediaGroup, SeedsTakeTheirSimilarOnlyWithoutChaining) {
  // A ~ B and B ~ C, A and C apart; A has the most pixels, so it seeds first.
  const std::vector<MediaHash> items{fp(200, 200, {0, 0}, 5), fp(100, 100, {0b111, 0}, 5),
                                     fp(100, 100, {0b111111, 0}, 5)};
  EXPECT_EQ(media_group(items, 3, {}), (MediaGroups{{0, 1}}));
  EXPECT_TRUE(media_group(items, 2, {}).empty());  // no group of one
  // At 6, A reaches C directly.
  EXPECT_EQ(media_group(items, 6, {}), (MediaGroups{{0, 1, 2}}));
  EXPECT_TRUE(media_group({}, 10, {}).empty());
  // Groups by total size, largest first; seeds by pixels then size; excluded flags may be short.
  std::vector<MediaHash> two{fp(10, 10, {1, 1}, 1), fp(10, 10, {1, 1}, 2), fp(10, 10, {5, 5}, 50),
                             fp(10, 10, {5, 5}, 60), fp(10, 10, {5, 5}, 70)};
  // {1,1} and {5,5} are 2 bits apart, so threshold 0 splits them. With equal pixels the larger
  // file seeds (70, then 60), and the group of 180 bytes comes before the group of 3.
  EXPECT_EQ(media_group(two, 0, {}), (MediaGroups{{4, 3, 2}, {1, 0}}));
  // Excluding position 4 leaves 3 to seed its group.
  EXPECT_EQ(media_group(two, 0, {0, 0, 0, 0, 1}), (MediaGroups{{3, 2}, {1, 0}}));
}

// media_group must equal plain quadratic seeding over media_seed_order. Short pictures of three
// widths with hashes in six low bits give many close pairs.
TEST(SeedGroups, ParallelTestsGiveTheSequentialGroups) {
  std::mt19937 rng(11);
  std::vector<MediaHash> items;
  for (int i = 0; i < 6000; ++i) items.push_back(fp(100 + rng() % 3, 100, {rng() % 64, 0}, rng() % 1000));
  // Long pictures take the segment rule; a whole hash alike must not group them with short ones.
  for (int i = 0; i < 300; ++i) {
    const uint64_t h = rng() % 8;
    items.push_back(fp(400 + rng() % 40, 100, {h, 0}, rng() % 1000,
                       std::array<DHash128, 4>{{{h, 0}, {rng() % 4, 0}, {0, 0}, {0, 0}}}));
  }
  // Empty flags exclude nothing.
  const auto order = media_seed_order(items, {});
  // The plain loop over every later position, taken ones skipped.
  std::vector<uint8_t> taken(order.size(), 0);
  MediaGroups want;
  for (size_t i = 0; i < order.size(); ++i) {
    if (taken[i]) continue;
    std::vector<uint32_t> g{order[i]};
    for (size_t j = i + 1; j < order.size(); ++j)
      if (!taken[j] && image_similar(items[order[i]], items[order[j]], 2))
        g.push_back(order[j]), taken[j] = 1;
    // A seed without matches stays free, but nothing after it looks back at position i.
    if (g.size() > 1) want.push_back(g), taken[i] = 1;
  }
  // Orders the reference groups the way media_group orders its own.
  sort_groups_by_size(want, items);
  EXPECT_EQ(media_group(items, 2, {}), want);
}

// Only files that pass every filter come out: a picture extension compared without case, at least
// 5 bytes, not a reparse point, not below a removed folder, and not marked in class_map.
TEST(MediaCandidates, ExtensionsSizesLinksAndClassedFolders) {
  using test::dir;
  using test::file;
  Tree t =
      test::build_tree(dir("/r", {file("holiday.PNG", 10), file(".png", 10), file("png", 10),
                                  file("photo.png.bak", 10), file("small.jpg", 2), file("link.jpg", 10),
                                  dir("gone", {file("x.jpg", 10)}), dir("node_modules", {file("y.gif", 10)}),
                                  dir("deep", {file("z.webp", 10), file("Ä.Jpeg", 10)})}));
  // The reparse flag drops this file.
  t.nodes[test::id_named(t, "link.jpg")].flags |= FLAG_REPARSE;
  test::mark_removed(t, test::id_named(t, "gone"));
  // A nonzero entry marks a node to leave out; here y.gif itself is marked.
  std::vector<uint8_t> class_map(t.size(), 0);
  class_map[test::id_named(t, "y.gif")] = 1;
  std::vector<std::string> names;
  for (const MediaItem& m : media_candidates(t, 0, class_map, 5, kPictureExtensions)) {
    EXPECT_EQ(m.size, 10u);
    EXPECT_EQ(node_nt_path(t, m.id), m.path);
    names.push_back(m.path);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"/r/.png", "/r/deep/z.webp", "/r/deep/Ä.Jpeg", "/r/holiday.PNG"}));
  const uint32_t one = test::id_named(t, "holiday.PNG");
  // Starting from a file's id yields that file alone, with an empty class map and no size floor.
  ASSERT_EQ(media_candidates(t, one, {}, 0, kPictureExtensions).size(), 1u);
  // The extension list decides, so a picture is not taken as an mp4.
  EXPECT_TRUE(media_candidates(t, one, {}, 0, std::array<std::string_view, 1>{"mp4"}).empty());
}

}  // namespace
}  // namespace kv
