/*
 * Decodes one whole brotli stream into a string, reserving the size hint up front and pulling
 * output through a fixed 64 KiB buffer until the decoder reports an outcome. Success counts only
 * when the stream ends exactly at the input's last byte. Leftover input, missing input or a
 * decoder error each become a message instead of partial output.
 */
#include "app/shell/unbrotli.h"

#include <brotli/decode.h>

#include <memory>

namespace kv::app {

std::expected<std::string, std::string> brotli_decode_exact(std::span<const unsigned char> stream,
                                                            std::size_t size_hint) {
  // The unique_ptr destroys the decoder on every return path below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::unexpected(std::string("brotli: out of memory"));

  std::string out;
  out.reserve(size_hint);
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  char buf[64 * 1024];
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    size_t avail_out = sizeof buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The output is appended before the result is looked at, so the bytes written by the final
    // call are kept.
    out.append(buf, sizeof buf - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(std::string("brotli: trailing bytes after the stream"));
        return out;
      // The buffer filled up; the loop calls again with the same input position to drain more
      // output.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was consumed before the stream's end marker.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(std::string("brotli: truncated stream"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("brotli: corrupt stream: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
    }
  }
}

}  // namespace kv::app
