/*
 * UTF-8 helpers built on a local validator and ICU. sequence_at classifies one sequence by the
 * well-formed byte ranges, and is_valid_utf8 and lossy_utf8 walk text with it. The lowering
 * functions repair text through lossy_utf8 first; trimming and quoting instead rely on ICU's
 * U8_NEXT/U8_PREV, which report bad bytes as a negative code point. to_lower keeps one ICU case
 * map per thread, opened on the first non-ASCII call. The rest are byte-level ASCII helpers and a
 * separator splitter.
 */
#include "core/base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <memory>

namespace kv {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at p, or the length of the maximal invalid
// subsequence negated (always at least 1), following the byte ranges of the UTF-8 definition.
int sequence_at(const unsigned char* p, size_t left) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // surrogates are not scalar values
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF never start a sequence, so the single byte is the invalid
    // subsequence.
    return -1;
  }
  size_t i = 1;
  for (; i <= static_cast<size_t>(need); ++i) {
    // The text ends mid-sequence; the lead and the continuations read so far are invalid, e.g. E2
    // 82 at the end returns -2.
    if (i >= left) return -static_cast<int>(i);
    unsigned char c = p[i];
    // Only the first continuation byte has narrowed bounds, e.g. ED A0 returns -1 because A0
    // exceeds hi = 9F, and E0 80 returns -1 because 80 is below lo = A0.
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return -static_cast<int>(i);
  }
  return need + 1;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    // XOR each byte in, then multiply: the FNV-1a order. Empty input returns the starting value.
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // ASCII bytes skip the sequence check.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int len = sequence_at(p + i, n - i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    int len = sequence_at(p + i, n - i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append(REPLACEMENT);
      // Skips exactly the invalid subsequence: F0 9F 41 gives -2 at 41, so the output is U+FFFD
      // followed by 'A'.
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU is given only repaired text, and each failure path below returns this repaired, unlowered
  // copy.
  std::string text = lossy_utf8(utf8);
  // The root locale gives the language-neutral default mapping (no Turkish dotless i). One map per
  // thread: opening it costs more than lowering a name.
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(nullptr, &ucasemap_close);
  UErrorCode err = U_ZERO_ERROR;
  if (!map) {
    map.reset(ucasemap_open("", 0, &err));
    if (U_FAILURE(err) || !map) {
      // The map is left empty, so the next call on this thread tries to open it again.
      map.reset();
      return text;
    }
  }
  // Lowering can lengthen text. On overflow ICU reports the needed length, and the second pass
  // uses exactly that size.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(err)) return text;
    out.resize(static_cast<size_t>(len));
    return out;
  }
  return text;
}

std::string to_lower_chars(std::string_view utf8) {
  // For pure ASCII the per-character and whole-text results are identical.
  if (all_ascii(utf8)) return to_lower(utf8);
  std::string text = lossy_utf8(utf8);
  std::string out;
  out.reserve(text.size());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i past one code point. Only non-ASCII code points pay for a to_lower call on
    // their own bytes.
    U8_NEXT(text.data(), i, n, c);
    std::string_view one(text.data() + begin, static_cast<size_t>(i - begin));
    if (c < 0x80)
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    else
      out += to_lower(one);
  }
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  auto p = utf8.data();
  int32_t n = static_cast<int32_t>(utf8.size());
  int32_t b = 0;
  while (b < n) {
    int32_t next = b;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // An ill-formed sequence gives a negative c and ends the scan like any non-space character.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = next;
  }
  int32_t e = n;
  while (e > b) {
    int32_t prev = e;
    UChar32 c;
    // U8_PREV never steps below b, so the two scans cannot cross. All-space text yields an empty
    // view at its end.
    U8_PREV(p, b, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = prev;
  }
  return utf8.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

std::vector<std::string_view> split_path_components(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) j = text.size();
    // Empty pieces from leading, trailing or repeated separators are dropped: "/a//b/" split on
    // '/' gives "a" and "b".
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace kv

namespace kv {

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t len = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT has already stepped past the bad bytes, so one U+FFFD stands for them.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    const int8_t type = u_charType(c);
    const bool escape =
        (c != ' ' && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                      type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                      type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR)) ||
        u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if (escape) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      // A printable code point keeps its original bytes.
      out.append(utf8.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal without a scan.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kv
