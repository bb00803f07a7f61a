/*
 * Decodes JPEG, PNG, WebP, GIF and BMP pictures into packed 8-bit pixel buffers, and shrinks,
 * greys, converts and re-encodes them. A format is chosen by its magic bytes, or by the file
 * extension when no signature matches. Each decoder reads the header size first, estimates its
 * memory need and takes a ticket from one process-wide DecodeBudget, which blocks until the
 * estimate fits. The ticket lives until the decoder returns. A Picture carries the picture's full
 * size beside its Image, which can be smaller when JPEG's DCT scaling shrank it. area_reduce_part
 * maps full-size coordinates onto such a shrunk image through per-axis weighted taps.
 */
#include "core/dupes/imageio.h"

#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/base/text.h"
#include "platform/fileread.h"

namespace kv {

namespace {

// Room for the decoders' own row and table buffers beside the pixels.
constexpr uint64_t kDecoderSlack = 1ull << 20;

// Reinterprets the view's bytes as unsigned for the C decoder APIs.
const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The estimate a decode is admitted by: file bytes, `copies` RGBA frames of the header's size, slack.
std::optional<uint64_t> estimate(std::string_view bytes, uint64_t w, uint64_t h, uint64_t copies,
                                 uint64_t limit) {
  // With both sides capped at 2^30 and at most 3 copies, as the calls here use, w*h*4*copies stays
  // below 2^64. Example: a 4000x3000 JPEG of 2 MB estimates 2 MB + 48,000,000 + 1 MiB.
  if (w == 0 || h == 0 || w > (1u << 30) || h > (1u << 30)) return std::nullopt;
  const uint64_t est = bytes.size() + w * h * 4 * copies + kDecoderSlack;
  if (est > limit) return std::nullopt;
  return est;
}

// Zero-filled, so pixels a decoder does not write, such as GIF's transparent screen, read as 0.
Image blank(uint32_t w, uint32_t h, uint8_t channels) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.assign(static_cast<size_t>(w) * h * channels, 0);
  return img;
}

// ---- JPEG (TurboJPEG) ----

struct TjHandle {
  tjhandle h;
  // The handle may be null when init failed; only a real handle is destroyed.
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// The smallest DCT scale (n/8, n <= 8) that keeps the floor on both sides.
std::pair<uint32_t, uint32_t> jpeg_scaled_size(int w, int h, const DecodeFloor& floor) {
  // Without a floor the JPEG decodes at full size.
  if (!floor) return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  const auto [fw, fh] = floor(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  int count = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&count);
  std::pair<uint32_t, uint32_t> best{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    // Enlarging factors are skipped; only n/8 with n <= 8 is considered.
    if (f.num > f.denom) continue;
    const auto sw = static_cast<uint32_t>(TJSCALED(w, f)), sh = static_cast<uint32_t>(TJSCALED(h, f));
    // The floor is capped at the original side, so a floor larger than the picture still accepts
    // full size. Example: 4000x3000 with a 512x512 floor rejects 1/8 (500x375) and keeps 1/4
    // (1000x750) as the smallest area.
    if (sw < std::min<uint32_t>(fw, w) || sh < std::min<uint32_t>(fh, h)) continue;
    if (uint64_t{sw} * sh < uint64_t{best.first} * best.second) best = {sw, sh};
  }
  return best;
}

std::optional<Picture> decode_jpeg(std::string_view bytes, const DecodeFloor& floor, uint64_t limit) {
  TjHandle tj{tjInitDecompress()};
  if (!tj.h) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, bytes_of(bytes), bytes.size(), &w, &h, &subsamp, &colorspace) != 0)
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  // The estimate uses the full-size frame even when the decode will be scaled down, so the budget
  // errs high.
  auto est = estimate(bytes, w, h, 1, limit);
  if (!est) return std::nullopt;
  auto ticket = decode_budget().admit(*est);
  const auto [sw, sh] = jpeg_scaled_size(w, h, floor);
  // RGB even for grey files, so a JPEG and a PNG of one picture reach one luma.
  Picture pic{static_cast<uint32_t>(w), static_cast<uint32_t>(h), blank(sw, sh, 3)};
  // Pitch 0 means tightly packed rows of sw*3 bytes, which matches blank().
  if (tjDecompress2(tj.h, bytes_of(bytes), bytes.size(), pic.image.pixels.data(), static_cast<int>(sw), 0,
                    static_cast<int>(sh), TJPF_RGB, 0) != 0)
    return std::nullopt;  // also for warnings: a truncated file decodes grey below the cut
  return pic;
}

// ---- PNG (libpng's simplified API: its errors stay inside libpng) ----

std::optional<Picture> decode_png(std::string_view bytes, uint64_t limit) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  auto est = estimate(bytes, png.width, png.height, 1, limit);
  // The header read allocated libpng state, so it is freed here; later failures leave freeing to
  // libpng itself.
  if (!est) {
    png_image_free(&png);
    return std::nullopt;
  }
  auto ticket = decode_budget().admit(*est);
  // 8-bit samples whatever the file holds; colour and alpha as the file has them.
  png.format &= PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA;
  Picture pic{png.width, png.height,
              blank(png.width, png.height, static_cast<uint8_t>(PNG_IMAGE_PIXEL_CHANNELS(png.format)))};
  // Row stride 0 asks libpng for packed rows, matching the buffer from blank().
  if (!png_image_finish_read(&png, nullptr, pic.image.pixels.data(), 0, nullptr)) return std::nullopt;
  return pic;
}

// ---- WebP (libwebp; animations through the demuxer's frame decoder) ----

std::optional<Picture> decode_webp(std::string_view bytes, uint64_t limit) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes_of(bytes), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  if (f.width <= 0 || f.height <= 0) return std::nullopt;
  const auto w = static_cast<uint32_t>(f.width), h = static_cast<uint32_t>(f.height);
  // An animation decoder keeps the current and the previous canvas besides our copy.
  auto est = estimate(bytes, w, h, f.has_animation ? 3 : 1, limit);
  if (!est) return std::nullopt;
  auto ticket = decode_budget().admit(*est);
  if (f.has_animation) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    options.color_mode = MODE_RGBA;
    // use_threads = 0 keeps the decode on the calling thread, which already counts as one pool
    // task.
    options.use_threads = 0;
    const WebPData data{bytes_of(bytes), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &options),
                                                                     WebPAnimDecoderDelete);
    WebPAnimInfo info;
    // The canvas must match the feature size, because the copy below assumes a w*h*4 frame.
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != w ||
        info.canvas_height != h)
      return std::nullopt;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // Only the first frame is taken; an animation stands for its opening picture.
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame) return std::nullopt;
    Picture pic{w, h, blank(w, h, 4)};
    std::memcpy(pic.image.pixels.data(), frame, pic.image.pixels.size());
    return pic;
  }
  Picture pic{w, h, blank(w, h, f.has_alpha ? 4 : 3)};
  const size_t size = pic.image.pixels.size();
  // Stride w*channels matches blank()'s packed layout, so the decoder writes straight into the
  // Picture.
  const int stride = static_cast<int>(w * pic.image.channels);
  uint8_t* out =
      f.has_alpha ? WebPDecodeRGBAInto(bytes_of(bytes), bytes.size(), pic.image.pixels.data(), size, stride)
                  : WebPDecodeRGBInto(bytes_of(bytes), bytes.size(), pic.image.pixels.data(), size, stride);
  if (!out) return std::nullopt;
  return pic;
}

// ---- GIF (giflib; the first image on its logical screen) ----

struct GifSource {
  std::string_view rest;
};

// giflib pulls input through this callback; it hands out what is left of the view and returns
// fewer bytes once the view runs out.
int gif_read(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min(src->rest.size(), static_cast<size_t>(std::max(len, 0)));
  std::memcpy(buf, src->rest.data(), n);
  src->rest.remove_prefix(n);
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

// Reads records up to the first image descriptor, then paints that image onto the RGBA canvas at
// its offset. Extensions are drained on the way, and the transparent index from the last graphics
// control block before the image is kept.
bool gif_first_image(GifFileType* gif, Image& canvas) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
      // In a graphics control block, ext[0] is its length, bit 0 of ext[1] flags transparency and
      // ext[4] is the transparent colour index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // Every sub-block must be consumed before giflib will read the next record.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return false;  // the end before any image
    if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
    break;
  }
  const GifImageDesc& d = gif->Image;
  // The image's local colour map is used first, then the screen's global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || d.Width <= 0 || d.Height <= 0 || d.Width > (1 << 16)) return false;
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto put_row = [&](int y) {
    const int cy = d.Top + y;
    // Rows that fall outside the logical screen are skipped rather than written out of bounds.
    if (cy < 0 || static_cast<uint32_t>(cy) >= canvas.height) return;
    uint8_t* out = canvas.pixels.data() + static_cast<size_t>(cy) * canvas.width * 4;
    for (int x = 0; x < d.Width; ++x) {
      const int cx = d.Left + x;
      // Pixels past the canvas edge end the row, since the following ones lie further out.
      if (cx < 0 || static_cast<uint32_t>(cx) >= canvas.width) break;
      const int idx = line[static_cast<size_t>(x)];
      // Transparent pixels keep the canvas's zeroed RGBA.
      if (idx == transparent) continue;
      uint8_t* px = out + static_cast<size_t>(cx) * 4;
      // An index past the map's colours leaves the colour at zero but still sets alpha, so it
      // shows as opaque black.
      if (idx < map->ColorCount) {
        px[0] = map->Colors[idx].Red;
        px[1] = map->Colors[idx].Green;
        px[2] = map->Colors[idx].Blue;
      }
      px[3] = 255;
    }
  };
  if (d.Interlace) {
    // GIF interlacing sends rows in four passes; for height 10 the order is 0,8 then 4 then 2,6
    // then 1,3,5,7,9.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
        put_row(y);
      }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
      put_row(y);
    }
  }
  return true;
}

std::optional<Picture> decode_gif(std::string_view bytes, uint64_t limit) {
  // `src` is declared before the handle, so it outlives it; DGifCloseFile runs first, while the
  // callback's data still exists.
  GifSource src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gif_read, &err));
  if (!gif || gif->SWidth <= 0 || gif->SHeight <= 0) return std::nullopt;
  const auto w = static_cast<uint32_t>(gif->SWidth), h = static_cast<uint32_t>(gif->SHeight);
  auto est = estimate(bytes, w, h, 1, limit);
  if (!est) return std::nullopt;
  // The budget is sized by the logical screen, which the canvas also uses.
  auto ticket = decode_budget().admit(*est);
  // Outside the first image the screen is transparent.
  Picture pic{w, h, blank(w, h, 4)};
  if (!gif_first_image(gif.get(), pic.image)) return std::nullopt;
  return pic;
}

// ---- BMP (stb_image, BMP files only) ----

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// stb reads missing pixel rows as zeros: a cut uncompressed file would decode with a black band.
bool bmp_pixels_complete(std::string_view bytes, uint32_t header, int w, int h) {
  const uint8_t* p = bytes_of(bytes);
  uint32_t bpp = 0, compression = 0;
  if (header == 12) {
    if (bytes.size() < 26) return false;
    bpp = p[24] | (uint32_t{p[25]} << 8);
  } else {
    if (bytes.size() < 34) return false;
    bpp = p[28] | (uint32_t{p[29]} << 8);
    compression = le32(p + 30);
  }
  // Codes 0, 3 and 6 are the uncompressed layouts, whose size can be checked exactly.
  if (compression != 0 && compression != 3 && compression != 6) return true;  // run-length data
  // Rows are padded to 4 bytes: 3 pixels at 24 bpp is (72 + 31) / 32 * 4 = 12 bytes.
  const uint64_t row = (uint64_t{static_cast<uint32_t>(w)} * bpp + 31) / 32 * 4;
  // The pixel data starts at the offset stored at byte 10, so it and every row must end within the
  // file.
  return uint64_t{le32(p + 10)} + row * static_cast<uint32_t>(h) <= bytes.size();
}

std::optional<Picture> decode_bmp(std::string_view bytes, uint64_t limit) {
  // The header sizes stb's BMP reader accepts: with them it never falls through to its other formats.
  if (bytes.size() < 18 || bytes.size() > static_cast<size_t>(INT32_MAX) || !starts_with(bytes, "BM"))
    return std::nullopt;
  const uint32_t header = le32(bytes_of(bytes) + 14);
  if (header != 12 && header != 40 && header != 56 && header != 108 && header != 124) return std::nullopt;
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes_of(bytes), len, &w, &h, &comp) || w <= 0 || h <= 0) return std::nullopt;
  if (!bmp_pixels_complete(bytes, header, w, h)) return std::nullopt;
  auto est = estimate(bytes, w, h, 2, limit);  // stb's buffer and our copy
  if (!est) return std::nullopt;
  auto ticket = decode_budget().admit(*est);
  std::unique_ptr<uint8_t, void (*)(void*)> data(
      stbi_load_from_memory(bytes_of(bytes), len, &w, &h, &comp, 0), stbi_image_free);
  if (!data || w <= 0 || h <= 0 || comp < 1 || comp > 4) return std::nullopt;
  Picture pic{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
              blank(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint8_t>(comp))};
  std::memcpy(pic.image.pixels.data(), data.get(), pic.image.pixels.size());
  return pic;
}

// ---- The reduction ----

struct Tap {
  uint32_t index;
  float weight;
};

// Per target position, the source positions it reads and their weights: [starts[i], starts[i + 1]).
// The cells divide the stretch [from, from + len) of an axis `full` pixels long; the source holds that
// axis in `src` pixels (fewer when the decoder shrank it), so a cell reads the source pixels under its
// full-size edges, a pixel cut by an edge weighted by the part it covers. Unshrunk, those edges are
// whole pixels and every pixel of a cell weighs the same.
void axis_taps(uint32_t src, uint32_t full, uint32_t from, uint32_t len, uint32_t dst,
               std::vector<uint32_t>& starts, std::vector<Tap>& taps) {
  // r is a cell's width in full-size pixels of the stretch.
  const float r = static_cast<float>(len) / static_cast<float>(dst);
  const double scale = static_cast<double>(src) / full;
  starts.clear();
  taps.clear();
  for (uint32_t i = 0; i < dst; ++i) {
    starts.push_back(static_cast<uint32_t>(taps.size()));
    const float a = static_cast<float>(i) * r, b = static_cast<float>(i + 1) * r;
    // Cell i covers [i*r, (i+1)*r); pixels k with ceil(a) <= k < ceil(b) start inside it. Example:
    // len 10, dst 4 gives r 2.5, cell 0 pixels 0..2 at weight 1/3 and cell 1 pixels 3..4 at 1/2.
    const uint32_t lo = std::min(static_cast<uint32_t>(std::ceil(a)), len - 1);
    const uint32_t hi = std::max(lo, std::min(static_cast<uint32_t>(std::ceil(b)), len));
    if (hi > lo && src == full) {
      const float w = 1.0f / static_cast<float>(hi - lo);
      for (uint32_t k = lo; k < hi; ++k) taps.push_back({from + k, w});
    } else if (hi > lo) {
      // The cell's whole-pixel edges are mapped onto the shrunk source. Example: scale 0.25 with
      // lo 0 and hi 3 gives sa 0 and sb 0.75, so source pixel 0 has cover 0.75 and weight 1.
      const double sa = (from + lo) * scale, sb = (from + hi) * scale;
      for (auto k = static_cast<uint32_t>(sa); k < src && k < sb; ++k) {
        const double cover = std::min<double>(k + 1, sb) - std::max<double>(k, sa);
        if (cover > 0) taps.push_back({k, static_cast<float>(cover / (sb - sa))});
      }
    } else {
      // Enlarging: blend the two pixels at the cell's edge, never reaching past the stretch.
      const double pa = (from + a) * scale, pb = (from + b) * scale;
      // The case where no pixel starts in the cell only arises when dst > len. Example: len 2, dst
      // 4, cell 1 gives pa 0.5 and pb 1.0, so base 0 and f 0.25, with taps {0, 0.75} and {1,
      // 0.25}.
      const uint32_t last = std::min(static_cast<uint32_t>(std::ceil((from + len) * scale)), src) - 1;
      const uint32_t base = std::min(static_cast<uint32_t>(std::floor(pa)), last);
      const auto f = static_cast<float>(((pa - std::floor(pa)) + (pb - std::floor(pb))) / 2);
      taps.push_back({base, 1 - f});
      taps.push_back({std::min(base + 1, last), f});
    }
  }
  // The closing entry lets starts[i + 1] bound the last cell too.
  starts.push_back(static_cast<uint32_t>(taps.size()));
}

uint8_t to_u8(float v) {
  // Rounds to nearest and clamps, so float drift past 255 or below 0 cannot wrap.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace

ImageView view_of(const Image& image) {
  // The stride assumes packed rows, which is the layout blank() and every decoder here produce.
  return {image.pixels.data(), image.width, image.height, image.width * image.channels, image.channels};
}

// The rectangle must lie inside `v`; only the pointer and size change, and the stride stays the
// parent's.
ImageView crop(const ImageView& v, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return {v.data + static_cast<size_t>(y) * v.stride + static_cast<size_t>(x) * v.channels, w, h, v.stride,
          v.channels};
}

ImageFormat sniff_image_format(std::string_view bytes, std::string_view name) {
  // Magic bytes take precedence, so a misnamed file still decodes by its content.
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
    return ImageFormat::Webp;
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  const size_t dot = name.rfind('.');
  // A dot followed by '/' belongs to a folder name, so "a.b/c" has no extension and is Unknown.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
    return ImageFormat::Unknown;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "webp") return ImageFormat::Webp;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "bmp" || ext == "dib") return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

std::optional<Picture> decode_image(std::string_view bytes, std::string_view name, const DecodeFloor& floor,
                                    uint64_t limit) {
  switch (sniff_image_format(bytes, name)) {
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, floor, limit);
    case ImageFormat::Png:
      return decode_png(bytes, limit);
    case ImageFormat::Webp:
      return decode_webp(bytes, limit);
    case ImageFormat::Gif:
      return decode_gif(bytes, limit);
    case ImageFormat::Bmp:
      return decode_bmp(bytes, limit);
    case ImageFormat::Unknown:
      break;
  }
  return std::nullopt;
}

std::optional<Picture> open_image(const std::string& path, const DecodeFloor& floor) {
  auto opened = open_regular_file(path);
  // Files larger than kDecodeLimit are refused before any byte is read.
  if (!opened || opened->info.size > kDecodeLimit) return std::nullopt;
  std::string bytes(opened->info.size, '\0');
  const ptrdiff_t n = read_fill(opened->file.fd(), bytes.data(), bytes.size());
  if (n < 0) return std::nullopt;
  // A short read trims the buffer; the decoders then see a truncated file and reject or handle it.
  bytes.resize(static_cast<size_t>(n));
  // The path doubles as the name used for extension sniffing, and decode_image's default limit
  // applies.
  return decode_image(bytes, path, floor);
}

DecodeBudget::Ticket::~Ticket() {
  // A ticket without a budget holds nothing to release.
  if (!budget_) return;
  {
    std::lock_guard hold(budget_->lock_);
    budget_->in_use_ -= bytes_;
    --budget_->running_;
  }
  // Waiters are woken after the lock is dropped, so each one re-checks against the updated totals.
  budget_->freed_.notify_all();
}

DecodeBudget::Ticket DecodeBudget::admit(uint64_t bytes) {
  std::unique_lock hold(lock_);
  // A decode waits until its estimate fits, unless nothing else is running; that lets an estimate
  // larger than the whole capacity run alone instead of waiting forever.
  freed_.wait(hold, [&] { return running_ == 0 || in_use_ + bytes <= capacity_; });
  in_use_ += bytes;
  ++running_;
  return Ticket(this, bytes);
}

uint64_t DecodeBudget::in_use() {
  std::lock_guard hold(lock_);
  return in_use_;
}

DecodeBudget& decode_budget() {
  // 2 GiB, shared by every decoder in the process through this one static.
  static DecodeBudget budget(2ull << 30);
  return budget;
}

Image area_reduce(const ImageView& src, uint32_t tw, uint32_t th) {
  return area_reduce_part(src, src.width, src.height, {0, 0, src.width, src.height}, tw, th);
}

// Works in two separable passes. Each output row first sums its weighted source rows into `acc`,
// one float per sample of a whole source row. Each output pixel then sums weighted `acc` columns.
// Tap indices are source coordinates, which is how `part` and the full size map onto a shrunk
// source.
Image area_reduce_part(const ImageView& src, uint32_t full_w, uint32_t full_h, const PixelRect& part,
                       uint32_t tw, uint32_t th) {
  Image out = blank(tw, th, src.channels);
  // Degenerate sizes give a zeroed image of the target size, which may be 0x0.
  if (tw == 0 || th == 0 || src.width == 0 || src.height == 0 || part.w == 0 || part.h == 0) return out;
  std::vector<uint32_t> xs, ys;
  std::vector<Tap> xt, yt;
  axis_taps(src.width, full_w, part.x, part.w, tw, xs, xt);
  axis_taps(src.height, full_h, part.y, part.h, th, ys, yt);
  const uint32_t ch = src.channels;
  std::vector<float> acc(static_cast<size_t>(src.width) * ch);
  for (uint32_t ty = 0; ty < th; ++ty) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint32_t t = ys[ty]; t < ys[ty + 1]; ++t) {
      const uint8_t* row = src.row(yt[t].index);
      const float w = yt[t].weight;
      for (size_t k = 0; k < acc.size(); ++k) acc[k] += w * row[k];
    }
    uint8_t* o = out.pixels.data() + static_cast<size_t>(ty) * tw * ch;
    for (uint32_t tx = 0; tx < tw; ++tx)
      for (uint32_t c = 0; c < ch; ++c) {
        float v = 0;
        for (uint32_t t = xs[tx]; t < xs[tx + 1]; ++t) v += xt[t].weight * acc[size_t{xt[t].index} * ch + c];
        o[size_t{tx} * ch + c] = to_u8(v);
      }
  }
  return out;
}

std::vector<uint8_t> grey_pixels(const Image& image) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> out(n);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < n; ++i, p += image.channels)
    out[i] = image.channels >= 3 ? to_u8(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]) : p[0];
  return out;
}

Image to_rgb(const ImageView& src) {
  Image out = blank(src.width, src.height, 3);
  uint8_t* o = out.pixels.data();
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* p = src.row(y);
    for (uint32_t x = 0; x < src.width; ++x, p += src.channels, o += 3) {
      // Alpha is dropped, and grey is copied into all three channels.
      if (src.channels >= 3) {
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
      } else {
        o[0] = o[1] = o[2] = p[0];
      }
    }
  }
  return out;
}

std::string encode_jpeg(const Image& rgb) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0) return {};
  TjHandle tj{tjInitCompress()};
  if (!tj.h) return {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Subsampling 4:2:0 at quality 80; with a null buffer and no flags, TurboJPEG allocates the
  // output and it is released with tjFree.
  const int rc = tjCompress2(tj.h, rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                             static_cast<int>(rgb.height), TJPF_RGB, &buf, &size, TJSAMP_420, 80, 0);
  std::string out;
  // Any failure yields an empty string, the same as the input checks above.
  if (rc == 0 && buf) out.assign(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace kv
