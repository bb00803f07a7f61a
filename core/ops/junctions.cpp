#include "core/ops/junctions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/wtf8.h"
#include "core/scan/volumes.h"

namespace kv {

namespace {

// Stores the low byte first, as the buffer format is little-endian.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// A name inside the path buffer as text, or none when it runs past the buffer or the read limit.
std::optional<std::string> name_at(std::span<const uint8_t> b, size_t offset, size_t length) {
  // Offsets in the header count from the end of the 16-byte header. An odd length drops its final
  // byte, since length / 2 truncates.
  size_t start = 16 + offset;
  if (start + length > kReparseReadBuffer || start + length > b.size()) return std::nullopt;
  std::u16string units(length / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = get16(b, start + 2 * i);
  std::string out;
  utf16_push_lossy(out, units);
  return out;
}

}  // namespace

std::expected<void, OsError> create_junction(const std::string& link, const std::string& target) {
  // Rejected before any file system call, so nothing is created.
  if (target.empty()) return std::unexpected(os_error(EINVAL));
  std::string absolute = normalise_path(target);
  // symlinkat fails with EEXIST when `link` already exists, so an existing entry is never
  // replaced.
  if (::symlinkat(absolute.c_str(), AT_FDCWD, link.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::vector<uint8_t> junction_buffer_encode(std::u16string_view target) {
  const std::u16string substitute = u"\\??\\" + std::u16string(target);
  const size_t s = substitute.size(), p = target.size();
  // Worked example for target "C:\x" (p = 4): the substitute is 8 units, so the buffer is 16 + 18
  // + 10 = 44 bytes. The substitute sits at offset 0 (16 bytes) and is followed by a 2-byte
  // terminator. The print name sits at offset 18 (8 bytes), then its own terminator.
  std::vector<uint8_t> b(2 * s + 2 * p + 20, 0);
  b[0] = 0x03, b[1] = 0x00, b[2] = 0x00, b[3] = 0xA0;
  // The data length excludes the first 8 header bytes: 44 - 8 = 36 in the example.
  put16(b, 4, static_cast<uint16_t>(2 * s + 2 * p + 12));
  put16(b, 8, 0);
  put16(b, 10, static_cast<uint16_t>(2 * s));
  put16(b, 12, static_cast<uint16_t>(2 * s + 2));
  put16(b, 14, static_cast<uint16_t>(2 * p));
  for (size_t i = 0; i < s; ++i) put16(b, 16 + 2 * i, substitute[i]);
  for (size_t i = 0; i < p; ++i) put16(b, 18 + 2 * s + 2 * i, target[i]);
  return b;
}

std::optional<std::string> junction_buffer_decode(std::span<const uint8_t> b) {
  // A shorter buffer cannot hold the header fields read below.
  if (b.size() < 16) return std::nullopt;
  uint32_t tag = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                 (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  if (tag != kReparseTagMountPoint) return std::nullopt;
  auto print = name_at(b, get16(b, 12), get16(b, 14));
  if (!print) return std::nullopt;
  // An empty print name falls through to the substitute name.
  if (!print->empty()) return print;
  auto sub = name_at(b, get16(b, 8), get16(b, 10));
  if (!sub) return std::nullopt;
  std::string_view rest(*sub);
  while (rest.starts_with("\\??\\")) rest.remove_prefix(4);
  return std::string(rest);
}

}  // namespace kv
