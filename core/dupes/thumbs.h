// Small JPEG pictures for the similar-media screens and the preview: a picture fitted into a square box,
// long pictures first cut into strips laid side by side so the result is closer to square.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/dupes/imageio.h"

namespace kv {

// JPEG bytes of the image fitted into max x max by the box reduction (enlarged when smaller), as RGB
// at quality 80; alpha dropped. Empty when encoding fails.
std::string thumb_jpeg(const ImageView& image, uint32_t max);

// Strips of a long picture (see is_long_picture): n = ceil(sqrt(ratio)) in 2..6, gaps of short / 24
// (2 below 3) on a grey 8-bit RGB canvas. Any other picture comes back unchanged.
Image long_image_tiles(Image image);

// Opens the file, cuts strips where long and fits the result; none when it does not open as a picture.
std::optional<std::string> image_thumb_jpeg(const std::string& path, uint32_t max);

}  // namespace kv
