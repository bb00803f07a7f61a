/*
 * Converts between UTF-16 code units and 8-bit text. push_utf16 joins each high/low surrogate pair
 * into one supplementary code point and encodes every other unit on its own. A lone surrogate
 * either keeps its 3-byte form (wtf8_push_utf16) or becomes U+FFFD (utf16_push_lossy), and
 * push_code_point writes the bytes. wtf8_to_utf16 reverses this: it decodes by lead byte and
 * splits code points at or above 0x10000 back into pairs, so a lone surrogate kept by
 * wtf8_push_utf16 returns as the same unit.
 */
#include "core/base/wtf8.h"

namespace kv {

namespace {

void push_code_point(std::string& out, uint32_t cp) {
  // The byte count follows the code point range: below 0x80 one byte, below 0x800 two, below
  // 0x10000 three, else four.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An unpaired surrogate keeps its own 3-byte form (WTF-8) or becomes U+FFFD.
void push_utf16(std::string& out, std::u16string_view units, bool keep_lone) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    // Pairs combine, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      uint32_t lo = units[++i];
      push_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else {
      // This covers a high surrogate at the end or without a following low, and a lone low
      // surrogate.
      push_code_point(out, keep_lone || u < 0xD800 || u > 0xDFFF ? u : 0xFFFD);
    }
  }
}

}  // namespace

void wtf8_push_utf16(std::string& out, std::u16string_view units) {
  push_utf16(out, units, true);
}

void utf16_push_lossy(std::string& out, std::u16string_view units) {
  push_utf16(out, units, false);
}

void wtf8_to_utf16(std::string_view bytes, std::u16string& out) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    // The lead byte alone fixes the length. A continuation byte or F8..FF gives 0 and is handled
    // as broken.
    size_t len = b < 0x80                ? 1
                 : b >= 0xF0 && b < 0xF8 ? 4
                 : b >= 0xE0 && b < 0xF0 ? 3
                 : b >= 0xC0 && b < 0xE0 ? 2
                                         : 0;
    // A sequence is whole only when all its bytes are in bounds and each trailing byte has the
    // form 10xxxxxx.
    bool whole = len != 0 && i + len <= n;
    for (size_t k = 1; whole && k < len; ++k) whole = (p[i + k] & 0xC0) == 0x80;
    if (!whole) {
      // Only a name cut inside a sequence, or bytes that never came from UTF-16, land here;
      // never read past the stored length.
      out.push_back(u'\uFFFD');
      // Only one byte is consumed, so each bad byte yields its own U+FFFD and decoding resumes at
      // the next byte.
      ++i;
      continue;
    }
    uint32_t cp;
    if (len == 1) {
      cp = b;
    } else if (len == 2) {
      cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    } else if (len == 3) {
      cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    } else {
      cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
    }
    // This splits back into a pair, e.g. 0x1F600 minus 0x10000 is 0xF600, giving D800 + 0x3D =
    // D83D and DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + ((cp >> 10) & 0x3FF)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
}

}  // namespace kv
