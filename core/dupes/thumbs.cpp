/*
 * Makes JPEG thumbnails. image_thumb_jpeg opens the picture and lets decoding shrink it only as
 * far as the later steps allow. long_image_tiles then cuts the long side of a long picture into
 * strips placed next to each other on a grey canvas. Finally thumb_jpeg fits the result into a max
 * x max box and encodes it. strip_count supplies the same strip number to the decode floor and to
 * the cutting.
 */
#include "core/dupes/thumbs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/dupes/simimages.h"

namespace kv {

namespace {

uint32_t strip_count(uint32_t w, uint32_t h) {
  // The ratio is long side over short side, with the short side taken as at least 1. 1000 x 4000
  // has ratio 4 and gives 2 strips; 1000 x 10000 has ratio 10 and gives ceil(3.16) = 4.
  const double ratio = static_cast<double>(std::max(w, h)) / std::max<uint32_t>(std::min(w, h), 1);
  return static_cast<uint32_t>(std::clamp(std::ceil(std::sqrt(ratio)), 2.0, 6.0));
}

}  // namespace

std::string thumb_jpeg(const ImageView& image, uint32_t max) {
  if (image.width == 0 || image.height == 0) return {};
  const double scale =
      std::min(static_cast<double>(max) / image.width, static_cast<double>(max) / image.height);
  const auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::max(1.0, std::round(v * scale))); };
  const Image fitted = area_reduce(image, side(image.width), side(image.height));
  return encode_jpeg(fitted.channels == 3 ? fitted : to_rgb(view_of(fitted)));
}

Image long_image_tiles(Image image) {
  const uint32_t w = image.width, h = image.height;
  if (!is_long_picture(w, h)) return image;
  const uint32_t longer = std::max(w, h), shorter = std::min(w, h);
  const uint32_t n = strip_count(w, h);
  // A short side of 240 gives gaps of 10. Below 72 pixels, short / 24 is under 3 and the gap
  // becomes 2.
  const uint32_t gap = shorter / 24 < 3 ? 2 : shorter / 24;
  // The strip length rounds up. A long side of 1000 in 3 strips gives 334, 334 and 332, and the
  // end of the last strip stays grey.
  const uint32_t s = (longer + n - 1) / n;
  const Image rgb = image.channels == 3 ? std::move(image) : to_rgb(view_of(image));
  const bool tall = h >= w;
  Image canvas;
  canvas.channels = 3;
  // A tall picture's strips stand side by side, so the canvas is n widths plus gaps wide and one
  // strip tall; a wide picture is stacked the other way.
  canvas.width = tall ? n * w + (n - 1) * gap : s;
  canvas.height = tall ? s : n * h + (n - 1) * gap;
  canvas.pixels.assign(size_t{canvas.width} * canvas.height * 3, 128);
  // A strip that would start at or past the end of the long side is skipped, since the rounded-up
  // length can use up the long side in fewer than n strips.
  for (uint32_t i = 0; i < n && uint64_t{i} * s < longer; ++i) {
    const uint32_t from = i * s, to = std::min((i + 1) * s, longer);
    if (tall) {
      // Source rows from..to are copied into column i * (w + gap) of the canvas.
      for (uint32_t y = from; y < to; ++y)
        std::memcpy(canvas.pixels.data() + (size_t{y - from} * canvas.width + size_t{i} * (w + gap)) * 3,
                    rgb.pixels.data() + size_t{y} * w * 3, size_t{w} * 3);
    } else {
      // Each source row's span from..to is copied to canvas row i * (h + gap) + y.
      for (uint32_t y = 0; y < h; ++y)
        std::memcpy(canvas.pixels.data() + (size_t{i} * (h + gap) + y) * canvas.width * 3,
                    rgb.pixels.data() + (size_t{y} * w + from) * 3, size_t{to - from} * 3);
    }
  }
  return canvas;
}

std::optional<std::string> image_thumb_jpeg(const std::string& path, uint32_t max) {
  // A JPEG may shrink while decoding as long as the long side keeps `max` pixels per strip.
  auto floor = [max](uint32_t w, uint32_t h) {
    // The long side must keep max pixels per strip. With max 200 and a 1 : 9 picture that is 3
    // strips, so 600 pixels. Only the long side gets a minimum; the other side is given 0.
    const uint32_t need = max * (is_long_picture(w, h) ? strip_count(w, h) : 1);
    return w >= h ? std::pair<uint32_t, uint32_t>{need, 0} : std::pair<uint32_t, uint32_t>{0, need};
  };
  auto picture = open_image(path, floor);
  if (!picture) return std::nullopt;
  const Image tiles = long_image_tiles(std::move(picture->image));
  std::string jpeg = thumb_jpeg(view_of(tiles), max);
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

}  // namespace kv
