#include "core/dupes/thumbs.h"

#include <gtest/gtest.h>

#include "fixtures/pictures.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// A grey picture whose value at each pixel is its position along the long side, modulo 256.
Image ramp(uint32_t w, uint32_t h) {
  Image img;
  img.width = w, img.height = h, img.channels = 1;
  img.pixels.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.pixels[size_t{y} * w + x] = static_cast<uint8_t>((h >= w ? y : x) % 251);
  return img;
}

std::array<uint8_t, 3> rgb_at(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixels.data() + (size_t{y} * img.width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(LongImageTiles, StripCanvases) {
  struct Case {
    uint32_t w, h, cw, ch;
  } cases[] = {
      {1, 10000, 16, 1667},       // six strips, gaps of 2
      {300, 901, 612, 451},       // two strips, gap 300 / 24
      {12000, 1000, 3000, 4123},  // four strips stacked, gaps of 41
      {300, 900, 300, 900},       // exactly 3:1 is fitted whole
      {1000, 8000, 3082, 2667},
  };
  for (const Case& c : cases) {
    const Image tiles = long_image_tiles(ramp(c.w, c.h));
    EXPECT_EQ(tiles.width, c.cw) << c.w << "x" << c.h;
    EXPECT_EQ(tiles.height, c.ch) << c.w << "x" << c.h;
  }
  // 300 x 901: the second strip starts at row 451 of the source, after a grey gap of 12.
  const Image tall = long_image_tiles(ramp(300, 901));
  EXPECT_EQ(tall.channels, 3);
  EXPECT_EQ(rgb_at(tall, 0, 0), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(rgb_at(tall, 305, 10), (std::array<uint8_t, 3>{128, 128, 128}));
  EXPECT_EQ(rgb_at(tall, 312, 0)[0], 451 % 251);
  EXPECT_EQ(rgb_at(tall, 312, 449)[0], 900 % 251);
  EXPECT_EQ(rgb_at(tall, 312, 450),
            (std::array<uint8_t, 3>{128, 128, 128}));  // behind the shorter last strip
  // 12000 x 1000: strip 2 holds columns 6000.. from row 2082.
  const Image wide = long_image_tiles(ramp(12000, 1000));
  EXPECT_EQ(rgb_at(wide, 10, 2 * 1041)[0], 6010 % 251);
  EXPECT_EQ(rgb_at(wide, 10, 1020), (std::array<uint8_t, 3>{128, 128, 128}));
}

std::pair<uint32_t, uint32_t> jpeg_size(const std::string& jpeg) {
  auto pic = decode_image(jpeg, "t.jpg");
  if (!pic) return {0, 0};
  return {pic->width, pic->height};
}

TEST(ThumbJpeg, FitsTheBoxEnlargingSmallPicturesAndNeverRoundsToZero) {
  EXPECT_EQ(jpeg_size(thumb_jpeg(view_of(ramp(100, 50)), 200)), std::make_pair(200u, 100u));
  EXPECT_EQ(jpeg_size(thumb_jpeg(view_of(ramp(16, 16)), 200)), std::make_pair(200u, 200u));
  EXPECT_EQ(jpeg_size(thumb_jpeg(view_of(long_image_tiles(ramp(1, 10000))), 200)), std::make_pair(2u, 200u));
  const Image needle = long_image_tiles(ramp(1, 100000));
  EXPECT_EQ(std::make_pair(needle.width, needle.height), std::make_pair(16u, 16667u));
  EXPECT_EQ(jpeg_size(thumb_jpeg(view_of(needle), 200)), std::make_pair(1u, 200u));
  EXPECT_EQ(jpeg_size(thumb_jpeg(view_of(ramp(640, 480)), 0)), std::make_pair(1u, 1u));
}

TEST(ImageThumbJpeg, OpensCutsAndFitsAFile) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  // Transparent where it is transparent: the stored colour shows, not a background.
  const std::string clear = test::make_picture(dir.path(), "clear.png", "-size 40x20 xc:'rgba(10,200,30,0)'");
  auto thumb = image_thumb_jpeg(clear, 100);
  ASSERT_TRUE(thumb);
  auto pic = decode_image(*thumb, "t.jpg");
  ASSERT_TRUE(pic);
  EXPECT_EQ(std::make_pair(pic->width, pic->height), std::make_pair(100u, 50u));
  EXPECT_NEAR(pic->image.pixels[size_t{25} * 100 * 3 + 50 * 3 + 1], 200, 6);
  // A large JPEG shrinks while decoding and still comes out at the box size; a long one as strips.
  const std::string big = test::make_picture(dir.path(), "big.jpg", "-size 4000x3000 xc:gray");
  EXPECT_EQ(jpeg_size(*image_thumb_jpeg(big, 512)), std::make_pair(512u, 384u));
  const std::string strip = test::make_picture(dir.path(), "strip.png", "-size 100x1000 xc:gray");
  EXPECT_EQ(jpeg_size(*image_thumb_jpeg(strip, 200)), std::make_pair(200u, 121u));
  test::write_text(dir.path() / "notes.txt", "text");
  EXPECT_FALSE(image_thumb_jpeg((dir.path() / "notes.txt").string(), 100));
}

}  // namespace
}  // namespace kv
