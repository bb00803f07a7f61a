/*
 * Classifies a file for the preview panel by its extension and turns the first bytes of a text
 * file into UTF-8 lines. text_file_preview reads a bounded prefix of a regular file, and
 * text_preview picks its encoding in a fixed order: byte order mark, a NUL probe for binary,
 * UTF-8, UTF-8 with a cut last character, Big5 through iconv, then a lossy fallback. The lines are
 * then split and capped. file_preview_json writes the whole record, with null for a missing text
 * or video part.
 */
#include "core/dupes/preview.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cmath>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/wtf8.h"
#include "core/dupes/mediahash.h"
#include "platform/fileread.h"

namespace kv {

std::string_view preview_kind_name(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Image:
      return "image";
    case PreviewKind::Text:
      return "text";
    case PreviewKind::Video:
      return "video";
    case PreviewKind::Other:
      break;
  }
  return "other";
}

PreviewKind preview_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 54> texts = {
      "txt",  "md",   "log",   "json",   "jsonl", "csv",       "tsv", "xml",        "yml",
      "yaml", "toml", "ini",   "cfg",    "conf",  "py",        "rs",  "js",         "mjs",
      "tsx",  "jsx",  "html",  "htm",    "css",   "scss",      "c",   "h",          "cpp",
      "hpp",  "cs",   "java",  "kt",     "go",    "rb",        "php", "sh",         "bat",
      "cmd",  "ps1",  "sql",   "srt",    "vtt",   "lua",       "gd",  "shader",     "glsl",
      "hlsl", "meta", "asset", "prefab", "unity", "gitignore", "env", "properties", "gradle"};
  // The extension is what follows the last dot, empty when there is none. Picture lists are tried
  // before video lists and video before text, so the first list holding it decides. A name with no
  // listed extension is text only when it starts with a dot: ".bashrc" is text, "Makefile" is
  // other.
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  auto in = [&](const auto& list) {
    for (std::string_view e : list)
      if (ascii_iequal(e, ext)) return true;
    return false;
  };
  if (!ext.empty()) {
    if (in(kPictureExtensions)) return PreviewKind::Image;
    if (in(kVideoExtensions)) return PreviewKind::Video;
    if (in(texts)) return PreviewKind::Text;
  }
  return !name.empty() && name[0] == '.' ? PreviewKind::Text : PreviewKind::Other;
}

std::optional<std::string> text_decode_codepage(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  iconv_t cd = ::iconv_open("UTF-8", "CP950");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Each Big5 character becomes at most 4 UTF-8 bytes, a single byte at most 3.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t out_left = out.size();
  // EILSEQ is an invalid sequence, EINVAL a character cut at the end: neither is Big5 as it stands.
  const size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  // Any failure, or bytes left unconverted, rejects the input as a whole; on success the unused
  // end of the buffer is cut off.
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

namespace {

// UTF-16 units in the given byte order (an odd last byte ignored).
std::string utf16_to_utf8(std::string_view bytes, bool little) {
  // The integer division leaves an odd last byte out; the units are appended to out by
  // utf16_push_lossy.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const auto a = static_cast<uint8_t>(bytes[2 * i]), b = static_cast<uint8_t>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(little ? b << 8 | a : a << 8 | b);
  }
  std::string out;
  utf16_push_lossy(out, units);
  return out;
}

// Bytes at the end that begin a UTF-8 character without finishing it: 1 to 3, or 0.
size_t cut_utf8_tail(std::string_view b) {
  // Walks back over continuation bytes to the nearest lead byte at distance k; the character is
  // cut only if its lead asks for more than k bytes. For a lead of E4 followed by B8 at the end, k
  // is 2 and the lead needs 3, so 2 bytes are cut. Three trailing continuation bytes, or an
  // invalid lead, give 0.
  for (size_t k = 1; k <= 3 && k <= b.size(); ++k) {
    const auto lead = static_cast<uint8_t>(b[b.size() - k]);
    if ((lead & 0xC0) == 0x80) continue;
    const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
    if (need <= k) return 0;
    // A second byte must lie in the range its lead allows, or the tail cannot begin a valid
    // character and nothing is cut.
    if (k >= 2) {
      const auto second = static_cast<uint8_t>(b[b.size() - k + 1]);
      const uint8_t lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < lo || second > hi) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace

DecodedText text_preview(std::string_view bytes) {
  // The byte order marks are checked before the NUL probe, so UTF-16 text, full of zero bytes, is
  // not taken for binary. The mark itself is dropped, and FF FE selects little-endian.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return {lossy_utf8(bytes.substr(3)), "UTF-8"};
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF"))
    return {utf16_to_utf8(bytes.substr(2), bytes[0] == '\xFF'), "UTF-16"};
  if (bytes.substr(0, kPreviewBinaryProbe).find('\0') != std::string_view::npos) return {"", "", true};
  if (is_valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  // The read stops at a fixed byte count and may split the last character; dropping those 1 to 3
  // bytes lets the rest still pass as UTF-8.
  if (const size_t cut = cut_utf8_tail(bytes); cut && is_valid_utf8(bytes.substr(0, bytes.size() - cut)))
    return {std::string(bytes.substr(0, bytes.size() - cut)), "UTF-8"};
  if (auto big5 = text_decode_codepage(bytes)) return {std::move(*big5), "Big5"};
  // The same for Big5: a double-byte character cut by the read limit fails the whole decode, so
  // one byte fewer is tried.
  if (auto big5 = text_decode_codepage(bytes.substr(0, bytes.size() - 1))) return {std::move(*big5), "Big5"};
  return {lossy_utf8(bytes), std::string(kUnknownEncoding)};
}

std::expected<TextPreview, std::string> text_file_preview(const std::string& path, size_t line_limit) {
  // Only a regular file: a FIFO or device under a text name must not block the preview.
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error().message);
  const uint64_t size = opened->info.size;
  // One read_fill into a buffer of kPreviewReadBytes, shrunk to what was read.
  std::string bytes(kPreviewReadBytes, '\0');
  const ptrdiff_t got = read_fill(opened->file.fd(), bytes.data(), bytes.size());
  if (got < 0) return std::unexpected(last_os_error().message);
  bytes.resize(static_cast<size_t>(got));

  DecodedText decoded = text_preview(bytes);
  TextPreview p;
  if (decoded.binary) {
    p.binary = true;
    return p;
  }
  p.encoding = std::move(decoded.encoding);
  std::string_view rest = decoded.text;
  uint64_t count = 0;
  // Lines end at a line feed, and a carriage return just before it is removed; one ending a last
  // line without a line feed stays. Every line is counted but only the first line_limit are kept.
  // "a\r\nb\n" gives the two lines "a" and "b", because the empty rest after the final line feed
  // ends the loop.
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (count < line_limit) {
      if (count) p.text += '\n';
      p.text += line;
    }
    ++count;
  }
  p.lines = std::min<uint64_t>(count, line_limit);
  // A file larger than the bytes read is also truncated, even when every line that was read was
  // kept.
  p.truncated = count > line_limit || bytes.size() < size;
  return p;
}

std::string file_preview_json(const FilePreview& p) {
  OrderedJson j;
  j["kind"] = preview_kind_name(p.kind);
  j["path"] = p.path;
  j["name"] = p.name;
  j["size"] = p.size;
  j["mtime"] = p.mtime;
  if (p.text) {
    OrderedJson t;
    t["text"] = p.text->text;
    t["encoding"] = p.text->encoding;
    t["lines"] = p.text->lines;
    t["truncated"] = p.text->truncated;
    t["binary"] = p.text->binary;
    j["text"] = std::move(t);
  } else {
    j["text"] = nullptr;
  }
  // The video part is a three-element array: duration, width, height.
  if (p.video)
    j["video"] = OrderedJson::array({json_f64(p.video->duration), p.video->width, p.video->height});
  else
    j["video"] = nullptr;
  j["note"] = json_opt(p.note);
  return json_dump(j);
}

}  // namespace kv
