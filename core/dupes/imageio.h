// Opening picture files (JPEG, PNG, WebP, GIF, BMP) into 8-bit pixels, the area reduction every
// fingerprint and thumbnail starts from, and the JPEG encoder of the thumbnails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// 8-bit samples, rows packed; channels 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  std::vector<uint8_t> pixels;
};

// A rectangle of an image's pixels, without a copy.
struct ImageView {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes from one row to the next
  uint8_t channels = 0;

  const uint8_t* row(uint32_t y) const { return data + static_cast<size_t>(y) * stride; }
};

ImageView view_of(const Image& image);
// The part of `v` at (x, y) of size w x h; the caller keeps it inside `v`.
ImageView crop(const ImageView& v, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// A decoded file: `width` and `height` are the file's own, `image` may be smaller where the decoder
// shrank while decoding (JPEG), never below the floor the caller asked for.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  Image image;
};

// The least size (across, down) a shrinking decoder must keep for a picture of the given size; 0 on a
// side asks for no shrinking there. None: decode at full size.
using DecodeFloor = std::function<std::pair<uint32_t, uint32_t>(uint32_t width, uint32_t height)>;

// Memory one decode may take: the file's bytes, the pixels and the decoder's buffers.
inline constexpr uint64_t kDecodeLimit = 1ull << 30;

enum class ImageFormat : uint8_t { Unknown, Jpeg, Png, Webp, Gif, Bmp };

// By the first bytes; by the name's extension where they are not recognised.
ImageFormat sniff_image_format(std::string_view bytes, std::string_view name);

// Decodes `bytes` (the format sniffed, `name` only for its extension). Nothing for an unknown format,
// damaged or truncated data, a side of 0, or a picture whose estimate from its header exceeds `limit`;
// the estimate is checked before any pixel buffer exists. Animations give their first frame.
std::optional<Picture> decode_image(std::string_view bytes, std::string_view name,
                                    const DecodeFloor& floor = {}, uint64_t limit = kDecodeLimit);
// Reads a regular file (never a FIFO or device) and decodes it; nothing on any failure.
std::optional<Picture> open_image(const std::string& path, const DecodeFloor& floor = {});

// Admits decodes while the sum of their estimates stays within the capacity; one alone always runs, so
// a picture larger than the capacity waits until it is the only one.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t capacity) : capacity_(capacity) {}

  class Ticket {
   public:
    Ticket() = default;
    Ticket(DecodeBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    DecodeBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  Ticket admit(uint64_t bytes);
  uint64_t in_use();

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  uint64_t capacity_;
  uint64_t in_use_ = 0;
  uint32_t running_ = 0;
};

// The process-wide budget of all picture decodes: 2 GiB.
DecodeBudget& decode_budget();

// The box reduction to exactly tw x th, in the source's channel layout. Target column i covers source
// columns [min(ceil(i r), w - 1), max(that, min(ceil((i + 1) r), w))) with r = w / tw; a cell that is
// empty there (enlarging) blends the two source columns at its edge by the mean fraction of its two
// boundaries. Rows likewise.
Image area_reduce(const ImageView& src, uint32_t tw, uint32_t th);

struct PixelRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};
// The same reduction of the part `part` of a picture full_w x full_h pixels, of which `src` may be a
// smaller decode (a DCT-scaled JPEG): each cell reads the source pixels under the full picture's cell,
// pixels cut by its edges by the share they cover, so a shrunk decode reduces as the whole one does.
// `part` lies inside the full picture.
Image area_reduce_part(const ImageView& src, uint32_t full_w, uint32_t full_h, const PixelRect& part,
                       uint32_t tw, uint32_t th);

// Rec. 709 luma of each pixel, alpha ignored.
std::vector<uint8_t> grey_pixels(const Image& image);
// The same pixels as 8-bit RGB; alpha dropped, not composited.
Image to_rgb(const ImageView& src);

// JPEG file bytes of an 8-bit RGB image (quality 80, 4:2:0); empty on failure.
std::string encode_jpeg(const Image& rgb);

}  // namespace kv
