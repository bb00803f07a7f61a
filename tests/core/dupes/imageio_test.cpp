/*
 * Tests the picture decoding layer. open_image reads a file from disk and chooses a decoder.
 * decode_image works on bytes in memory, with an optional shrink callback and a byte limit.
 * DecodeBudget rations the memory of concurrent decodes, and area_reduce and area_reduce_part
 * average pixels into a smaller grid. Most tests make their pictures with ImageMagick's convert
 * through make_picture and skip when it is absent; pixel_at reads the decoded row-major,
 * channel-interleaved 8-bit buffers.
 */
#include "core/dupes/imageio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "fixtures/pictures.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::make_picture;

// Returns the channels of pixel (x, y), with unused slots left at 0, so a grey pixel reads {v, 0,
// 0, 0}. The offset is (y * width + x) * channels; for example, (20, 7) in a 40-wide RGB image is
// byte 900. Nothing is bounds-checked, so callers must keep x below width, keep y below height,
// and have the full buffer.
std::array<int, 4> pixel_at(const Image& img, uint32_t x, uint32_t y) {
  std::array<int, 4> px{0, 0, 0, 0};
  const uint8_t* p = img.pixels.data() + (size_t{y} * img.width + x) * img.channels;
  for (uint8_t c = 0; c < img.channels; ++c) px[c] = p[c];
  return px;
}

// One picture to make and check. file goes to make_picture, where a prefix such as "PNG48:" or
// "BMP3:" selects ImageMagick's output coder. args are the convert arguments. The remaining fields
// give the expected decoded size, channel count, colour and per-channel tolerance.
struct FormatCase {
  const char* file;
  const char* args;
  uint32_t width, height;
  uint8_t channels;
  std::array<int, 3> colour;  // of the middle pixel
  // Slack for lossy or rescaled formats: quality-90 JPEG shifts colours by a few levels, and
  // 16-bit samples of 50%, 25% and 75% are rounded to 8 bits.
  int tolerance;
};

TEST(OpenImage, EveryFormatDecodesToEightBitPixels) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  // A grey PNG decodes to one channel but a grey JPEG to three; both animations decode to four
  // channels with the first, red, frame. The palette BMP is two 40x30 blocks appended vertically,
  // giving 40x60.
  const FormatCase cases[] = {
      {"rgb.png", "-size 40x30 xc:'rgb(200,40,90)'", 40, 30, 3, {200, 40, 90}, 0},
      {"rgba.png", "-size 40x30 xc:'rgba(200,40,90,0.5)'", 40, 30, 4, {200, 40, 90}, 1},
      {"grey.png", "-size 40x30 xc:'rgb(100,100,100)' -type Grayscale", 40, 30, 1, {100, 0, 0}, 0},
      {"PNG48:deep.png", "-size 8x8 xc:'rgb(50%,25%,75%)' -depth 16", 8, 8, 3, {128, 64, 191}, 2},
      {"q90.jpg", "-size 40x30 xc:'rgb(200,40,90)' -quality 90", 40, 30, 3, {200, 40, 90}, 6},
      {"grey.jpg", "-size 40x30 xc:'rgb(100,100,100)' -colorspace Gray", 40, 30, 3, {100, 100, 100}, 2},
      {"lossless.webp",
       "-size 40x30 xc:'rgb(200,40,90)' -define webp:lossless=true",
       40,
       30,
       3,
       {200, 40, 90},
       0},
      {"alpha.webp",
       "-size 40x30 xc:'rgba(200,40,90,0.5)' -define webp:lossless=true",
       40,
       30,
       4,
       {200, 40, 90},
       1},
      {"anim.webp",
       "-size 20x10 xc:'rgb(255,0,0)' xc:'rgb(0,0,255)' -define webp:lossless=true -loop 0",
       20,
       10,
       4,
       {255, 0, 0},
       0},
      {"anim.gif", "-size 20x10 xc:'rgb(255,0,0)' xc:'rgb(0,0,255)' -loop 0", 20, 10, 4, {255, 0, 0}, 0},
      {"BMP3:rgb.bmp", "-size 40x30 xc:'rgb(200,40,90)'", 40, 30, 3, {200, 40, 90}, 0},
      {"BMP3:palette.bmp",
       "-size 40x30 xc:'rgb(200,40,90)' xc:'rgb(10,20,30)' -append -type Palette",
       40,
       60,
       3,
       {200, 40, 90},
       0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = make_picture(dir.path(), c.file, c.args);
    ASSERT_FALSE(path.empty());
    auto pic = open_image(path);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, c.height);
    EXPECT_EQ(pic->image.width, c.width);
    EXPECT_EQ(pic->image.height, c.height);
    EXPECT_EQ(pic->image.channels, c.channels);
    // This is an ASSERT because pixel_at below would read past a short buffer.
    ASSERT_EQ(pic->image.pixels.size(), size_t{c.width} * c.height * c.channels);
    // The sample is taken at (width / 2, height / 4). For the 60-row palette BMP this is row 15,
    // inside the top rgb(200,40,90) block.
    const auto px = pixel_at(pic->image, c.width / 2, c.height / 4);
    // Only the colour channels are compared, or the single grey one; alpha is never checked.
    for (int k = 0; k < (c.channels >= 3 ? 3 : 1); ++k) EXPECT_NEAR(px[k], c.colour[k], c.tolerance) << k;
  }
}

// An interlaced GIF stores its rows in several passes out of order, so a decoder that wrote rows
// in stored order would break the black-to-white ramp.
TEST(OpenImage, InterlacedGifRowsLandInPlace) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  const std::string path =
      make_picture(dir.path(), "ramp.gif", "-size 4x64 gradient:black-white -interlace GIF");
  auto pic = open_image(path);
  ASSERT_TRUE(pic);
  int last = -1;
  // Rows 0, 7, …, 63 (ten samples) must never get darker going down.
  for (uint32_t y = 0; y < 64; y += 7) {
    const int v = pixel_at(pic->image, 0, y)[0];
    EXPECT_GE(v, last) << y;
    last = v;
  }
  EXPECT_LT(pixel_at(pic->image, 0, 0)[0], 10);
  EXPECT_GT(pixel_at(pic->image, 0, 63)[0], 245);
}

// sniff_image_format trusts the signature over the name and falls back to the extension only when
// the bytes are unrecognised. The extension is matched without case ("x.JPEG") and only in the
// last path component, so "dir.png/x" is Unknown.
TEST(OpenImage, SignatureFirstThenExtensionAndOnlyRegularFiles) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  const std::string png = make_picture(dir.path(), "a.png", "-size 6x4 xc:'rgb(1,2,3)'");
  const std::string bytes = test::read_text(png);
  test::write_text(dir.path() / "named.jpg", bytes);
  test::write_text(dir.path() / "noextension", bytes);
  test::write_text(dir.path() / "notes.png", "just some text, not a picture");
  EXPECT_EQ(sniff_image_format(bytes, "x.jpg"), ImageFormat::Png);
  EXPECT_EQ(sniff_image_format("garbage", "x.JPEG"), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_image_format("garbage", "dir.png/x"), ImageFormat::Unknown);
  EXPECT_TRUE(open_image((dir.path() / "named.jpg").string()));
  EXPECT_TRUE(open_image((dir.path() / "noextension").string()));
  EXPECT_FALSE(open_image((dir.path() / "notes.png").string()));
  EXPECT_FALSE(open_image((dir.path() / "missing.png").string()));
  // dir.str() is the directory itself, which must not open as a picture.
  EXPECT_FALSE(open_image(dir.str()));
  // A FIFO would block a reader that opened it: it is refused without waiting for a writer.
  const std::string fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(open_image(fifo));
}

// Sample files of every decoder, for the damage and limit tests.
struct Samples {
  // Owns the temporary files for as long as the Samples object lives.
  test::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<std::string> single;                         // names of one-image files

  Samples() {
    // A swirled two-colour gradient gives every coder detail to encode rather than a flat colour.
    const std::string art = "-size 64x48 gradient:'rgb(250,20,20)'-'rgb(20,20,250)' -swirl 90";
    add("a.jpg", art + " -quality 85", true);
    add("p.jpg", art + " -interlace JPEG", true);
    add("a.png", art, true);
    add("PNG48:d.png", art + " -depth 16", true);
    add("a.webp", art, true);
    add("l.webp", art + " -define webp:lossless=true", true);
    add("a.gif", art, true);
    add("i.gif", art + " -interlace GIF", true);
    add("BMP3:a.bmp", art, true);
    add("BMP3:p.bmp", art + " -type Palette -compress None", true);
    add("BMP:v5.bmp", art + " -alpha set", true);
    add("m.gif", "-size 20x10 xc:red xc:blue -loop 0", false);
    add("m.webp", "-size 20x10 xc:red xc:blue -loop 0", false);
  }
  // When make_picture gives an empty path, the format is skipped silently, so the damage test
  // checks the count. The stored name is the returned file's base name, without the coder prefix:
  // "BMP3:a.bmp" is stored as "a.bmp", which is how the limit test finds it.
  void add(const std::string& name, const std::string& args, bool one) {
    const std::string path = make_picture(dir.path(), name, args);
    if (path.empty()) return;
    const std::string base = std::filesystem::path(path).filename().string();
    files.push_back({base, test::read_text(path)});
    if (one) single.push_back(base);
  }
};

// Decodes must stay in bounds whatever the bytes: this suite also runs under the sanitizers.
TEST(DecodeImage, DamagedAndTruncatedFilesGiveNothing) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  Samples s;
  // There are thirteen add calls; a lower count means convert could not produce some format.
  ASSERT_EQ(s.files.size(), 13u);
  // The fixed seed makes every run damage the same bytes.
  std::mt19937 rng(7);
  for (const auto& [name, bytes] : s.files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(decode_image(bytes, name));
    const bool one = std::find(s.single.begin(), s.single.end(), name) != s.single.end();
    // Every single-image file must refuse each prefix: 0, 1, 7 and 20 bytes, then a third and a
    // half of the file. For the two animations a cut file is not required to fail.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{20}, bytes.size() / 3, bytes.size() / 2}) {
      auto pic = decode_image(std::string_view(bytes).substr(0, cut), name);
      if (one) EXPECT_FALSE(pic) << "cut at " << cut;
    }
    for (int round = 0; round < 300; ++round) {
      std::string damaged = bytes;
      // One to four bytes are each XORed with a value from 1 to 255; a lone flip always changes
      // its byte.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
      // Every third round also truncates to a random length below the full size, possibly zero.
      if (round % 3 == 0) damaged.resize(rng() % damaged.size());
      auto pic = decode_image(damaged, name);
      // Damaged input may still decode; when it does, the buffer must match its own stated size.
      if (pic)
        EXPECT_EQ(pic->image.pixels.size(),
                  size_t{pic->image.width} * pic->image.height * pic->image.channels);
    }
  }
}

// Computes the bitwise CRC-32 that PNG chunks carry: reflected polynomial 0xEDB88320, all-ones
// start and final inversion. 0u - (crc & 1) is all ones exactly when the low bit is set, so the
// polynomial is XORed in only then.
uint32_t crc32_of(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Writes v big-endian at byte offset at, the order of PNG and JPEG header fields. put_le16 below
// writes the little-endian order of GIF and BMP.
void put_be16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8), s[at + 1] = static_cast<char>(v);
}
void put_le16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v), s[at + 1] = static_cast<char>(v >> 8);
}

TEST(DecodeImage, OverTheLimitByItsHeaderGivesNothing) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  Samples s;
  for (const auto& [name, bytes] : s.files) {
    SCOPED_TRACE(name);
    auto pic = decode_image(bytes, name);
    ASSERT_TRUE(pic);
    // pixels counts the full-size picture, and room is the file plus 1 MiB.
    const uint64_t pixels = uint64_t{pic->width} * pic->height, room = bytes.size() + (1u << 20);
    // The pixels alone would fit, but not with the file and the decoders' buffers.
    EXPECT_FALSE(decode_image(bytes, name, {}, room + pixels));
    // A limit of 12 bytes per pixel (three 4-channel copies) on top of room must be enough. The
    // third argument, the shrink callback, is left empty.
    EXPECT_TRUE(decode_image(bytes, name, {}, room + 3 * pixels * 4));
  }
  // Headers that claim a picture of 17 GB; nothing that large is allocated.
  auto file = [&](const std::string& name) {
    for (const auto& f : s.files)
      if (f.first == name) return f.second;
    return std::string();
  };
  std::string gif = file("a.gif");
  // The GIF logical screen width and height sit at offsets 6 and 8, so the header now claims 65535
  // x 65535 pixels.
  put_le16(gif, 6, 65535), put_le16(gif, 8, 65535);
  EXPECT_FALSE(decode_image(gif, "a.gif"));
  std::string bmp = file("a.bmp");
  // The BMP info header's 32-bit width and height sit at 18 and 22. Only their low halves are
  // written; the high halves are zero for a 64x48 picture, so the header claims 60000 x 60000.
  put_le16(bmp, 18, 60000), put_le16(bmp, 22, 60000);
  EXPECT_FALSE(decode_image(bmp, "a.bmp"));
  std::string png = file("a.png");
  // After the 8-byte signature and the IHDR length and type, width is at 16 and height at 20, both
  // 32-bit big-endian; +2 sets their low halves.
  put_be16(png, 16 + 2, 65535), put_be16(png, 20 + 2, 65535);
  // The IHDR CRC covers the type and 13 data bytes from offset 12 and is stored right after them
  // at 29. Rewriting it stops the decoder from rejecting the file by checksum, so the size alone
  // must refuse it.
  const uint32_t crc = crc32_of(std::string_view(png).substr(12, 17));
  for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  EXPECT_FALSE(decode_image(png, "a.png"));
  std::string jpg = file("a.jpg");
  const size_t sof = jpg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the SOF0 marker come a 2-byte length and a 1-byte precision, so height is at +5 and
  // width at +7.
  put_be16(jpg, sof + 5, 65000), put_be16(jpg, sof + 7, 65000);
  EXPECT_FALSE(decode_image(jpg, "a.jpg"));
}

// The callback returns the smallest wanted size, and the JPEG decode shrinks by n/8 for the
// smallest n that meets both floors. From 800x600: 72x72 gives 1/8 (100x75), 300x0 gives 3/8
// (300x225), 0x226 gives 4/8 (3/8 is only 225 high), and 5000x5000 gives full size. pic->width and
// height keep the full size either way.
TEST(DecodeImage, JpegShrinksWhileDecodingDownToTheFloor) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::TempDir dir;
  const std::string jpg =
      test::read_text(make_picture(dir.path(), "big.jpg", "-size 800x600 gradient:red-blue"));
  const std::string png =
      test::read_text(make_picture(dir.path(), "big.png", "-size 800x600 gradient:red-blue"));
  struct Case {
    std::pair<uint32_t, uint32_t> floor;
    uint32_t w, h;
  } cases[] = {{{72, 72}, 100, 75}, {{300, 0}, 300, 225}, {{0, 226}, 400, 300}, {{5000, 5000}, 800, 600}};
  for (const Case& c : cases) {
    auto pic = decode_image(jpg, "big.jpg", [&](uint32_t, uint32_t) { return c.floor; });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 800u);
    EXPECT_EQ(pic->height, 600u);
    EXPECT_EQ(pic->image.width, c.w) << c.floor.first;
    EXPECT_EQ(pic->image.height, c.h) << c.floor.first;
  }
  // PNG decodes at full size whatever floor the callback gives.
  auto full = decode_image(png, "big.png", [](uint32_t, uint32_t) {
    return std::pair<uint32_t, uint32_t>{8, 8};
  });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image.width, 800u);
}

// admit(n) returns a Ticket that holds n of the budget until it is destroyed. A request larger
// than the whole budget (500 of 100) is still let in while nothing else is in use.
TEST(DecodeBudget, AdmitsWhileTheSumFitsAndOneAloneAlways) {
  DecodeBudget budget(100);
  {
    auto alone = budget.admit(500);
    EXPECT_EQ(budget.in_use(), 500u);
  }
  // 60 plus 40 fills the budget exactly, so the thread's 30 must wait.
  std::optional<DecodeBudget::Ticket> a(budget.admit(60));
  std::optional<DecodeBudget::Ticket> b(budget.admit(40));
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    auto c = budget.admit(30);
    admitted = true;
  });
  // The 50 ms pause gives the waiter time to block in admit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(admitted);
  // Freeing 60 leaves 40 in use, and 40 + 30 fits, so the waiter is let in.
  a.reset();
  waiter.join();
  EXPECT_TRUE(admitted);
  b.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Builds a one-row, one-channel image from values.
Image grey_row(std::vector<uint8_t> values) {
  Image img;
  img.width = static_cast<uint32_t>(values.size());
  img.height = 1;
  img.channels = 1;
  img.pixels = std::move(values);
  return img;
}

TEST(AreaReduce, CellMeansAndTheEdgeBlendWhenEnlarging) {
  // Reducing 10 pixels to 9, the first cell averages 0 and 10 to 5 and each later cell holds one
  // source pixel. Reducing to 1 gives the mean, 45.
  const Image ramp = grey_row({0, 10, 20, 30, 40, 50, 60, 70, 80, 90});
  EXPECT_EQ(area_reduce(view_of(ramp), 9, 1).pixels,
            (std::vector<uint8_t>{5, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(area_reduce(view_of(ramp), 1, 1).pixels, (std::vector<uint8_t>{45}));
  const Image two = grey_row({0, 100});
  // Enlarging 2 pixels to 4 blends only the second output (25); the others copy the nearest edge
  // value.
  EXPECT_EQ(area_reduce(view_of(two), 4, 1).pixels, (std::vector<uint8_t>{0, 25, 100, 100}));
  // Down two axes at once, every channel on its own; a crop reads only its own rectangle.
  Image rgba;
  // Pixel i has channel c = i*10 + c. The 2x1 reduction averages pixels 0, 1, 4 and 5, giving
  // (0+10+40+50)/4 = 25 in channel 0. crop(view, 1, 1, 2, 1) holds pixels 5 and 6, whose mean is
  // 55.
  rgba.width = 4, rgba.height = 2, rgba.channels = 4;
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) rgba.pixels.push_back(static_cast<uint8_t>(i * 10 + c));
  EXPECT_EQ(area_reduce(view_of(rgba), 2, 1).pixels, (std::vector<uint8_t>{25, 26, 27, 28, 45, 46, 47, 48}));
  EXPECT_EQ(area_reduce(crop(view_of(rgba), 1, 1, 2, 1), 1, 1).pixels,
            (std::vector<uint8_t>{55, 56, 57, 58}));
}

// A 2 x shrunk decode of a picture of 2 x 2 blocks holds the same pixels at half size: reduced along the
// whole picture's cell edges (which cut shrunk pixels in half) it must give the whole picture's cells.
TEST(AreaReduce, AShrunkDecodeReducesAlongTheWholePicturesCells) {
  // half is random; full repeats each half pixel as a 2x2 block.
  std::mt19937 rng(3);
  Image full, half;
  full.width = full.height = 40, full.channels = 1, full.pixels.resize(1600);
  half.width = half.height = 20, half.channels = 1, half.pixels.resize(400);
  for (auto& v : half.pixels) v = static_cast<uint8_t>(rng() % 256);
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 40; ++x) full.pixels[y * 40 + x] = half.pixels[(y / 2) * 20 + x / 2];
  // Returns true only when both sizes match and every byte is within 1.
  const auto near = [](const Image& a, const Image& b) {
    for (size_t i = 0; i < a.pixels.size(); ++i)
      if (std::abs(int{a.pixels[i]} - int{b.pixels[i]}) > 1) return false;
    return a.pixels.size() == b.pixels.size();
  };
  EXPECT_TRUE(
      near(area_reduce(view_of(full), 9, 9), area_reduce_part(view_of(half), 40, 40, {0, 0, 40, 40}, 9, 9)));
  // Starting at row 11 cuts the shrunk row 5 in half, so area_reduce_part must weigh that row by
  // the part inside the rectangle.
  EXPECT_TRUE(near(area_reduce(crop(view_of(full), 0, 11, 40, 19), 9, 9),
                   area_reduce_part(view_of(half), 40, 40, {0, 11, 40, 19}, 9, 9)));
  // Unshrunk, a part is exactly the reduction of its crop.
  EXPECT_EQ(area_reduce_part(view_of(full), 40, 40, {3, 11, 30, 19}, 9, 9).pixels,
            area_reduce(crop(view_of(full), 3, 11, 30, 19), 9, 9).pixels);
}

}  // namespace
}  // namespace kv
