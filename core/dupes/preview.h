// The file preview panel's content: the kind of a file by its name, and the first lines of a text file
// in its detected encoding (UTF-8, UTF-16, Big5), or the verdict that it is binary.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/dupes/videotools.h"

namespace kv {

enum class PreviewKind { Image, Text, Video, Other };

std::string_view preview_kind_name(PreviewKind kind);
PreviewKind preview_kind(std::string_view name);

inline constexpr size_t kPreviewReadBytes = 262144;
inline constexpr size_t kPreviewBinaryProbe = 8192;
inline constexpr size_t kPreviewLines = 200;

inline constexpr std::string_view kUnknownEncoding = "未知（以 UTF-8 顯示）";

struct DecodedText {
  std::string text;
  std::string encoding;  // empty for binary content
  bool binary = false;
};

struct TextPreview {
  std::string text;  // lines joined with line feeds, no final line break
  std::string encoding;
  uint64_t lines = 0;
  bool truncated = false;
  bool binary = false;
};

// Big5 as code page 950; none when the bytes are not valid Big5 (also when the last character is cut).
std::optional<std::string> text_decode_codepage(std::string_view bytes);
DecodedText text_preview(std::string_view bytes);
// Reads at most kPreviewReadBytes of a regular file; the error is the system's text for it.
std::expected<TextPreview, std::string> text_file_preview(const std::string& path, size_t line_limit);

struct FilePreview {
  PreviewKind kind = PreviewKind::Other;
  std::string path;
  std::string name;
  uint64_t size = 0;
  uint32_t mtime = 0;
  std::optional<TextPreview> text;
  std::optional<VideoInfo> video;
  std::optional<std::string> note;
};

inline constexpr std::string_view kPreviewNeedsFfmpeg =
    "需要 ffmpeg 才能預覽影片畫面（設定方式見「重複檔案 → 相似的影片」）";

std::string file_preview_json(const FilePreview& p);

}  // namespace kv
