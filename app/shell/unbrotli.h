// Exact brotli decoding for the built-in files: a stream must end at its last byte.
// Shared by the build-time embedder (which refuses bad streams) and the program (which serves them).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace kv::app {

// The whole decoded stream; a truncated stream, trailing bytes or a corrupt stream give a message.
std::expected<std::string, std::string> brotli_decode_exact(std::span<const unsigned char> stream,
                                                            std::size_t size_hint = 0);

}  // namespace kv::app
