/*
 * Tests the preview helpers. preview_kind classifies a file by its name alone, and text_preview
 * turns raw bytes into UTF-8 text with the detected encoding and a binary flag. text_file_preview
 * reads a file up to kPreviewReadBytes and a line limit, and file_preview_json writes a
 * FilePreview as JSON with a fixed key order.
 */
#include "core/dupes/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// The extension is matched without case. A name made only of a dot and extension, such as ".png"
// or ".gitignore", counts as that extension; "archive.tar.gz" is judged by its last extension, and
// a trailing dot or empty name gives Other.
TEST(PreviewKind, ByNameAlone) {
  struct Case {
    const char* name;
    PreviewKind want;
  };
  const Case cases[] = {
      {"Photo.JPG", PreviewKind::Image},      {"clip.TS", PreviewKind::Video},
      {"notes.Txt", PreviewKind::Text},       {".bashrc", PreviewKind::Text},
      {".png", PreviewKind::Image},           {"README", PreviewKind::Other},
      {"archive.tar.gz", PreviewKind::Other}, {"name.", PreviewKind::Other},
      {".gitignore", PreviewKind::Text},      {"a.GITIGNORE", PreviewKind::Text},
      {"x.mpeg", PreviewKind::Video},         {"", PreviewKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(preview_kind(c.name), c.want) << c.name;
}

TEST(TextPreview, EncodingsInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::string encoding;
    bool binary;
  };
  const std::string big5 = "\xA4\xA4\xA4\xE5";  // 中文
  // Expected behaviour: a UTF-16 byte-order mark wins, and a lone surrogate becomes U+FFFD. An odd
  // trailing UTF-16 byte is dropped. UTF-16 without a mark holds zero bytes and is reported as
  // binary with no text or encoding. The UTF-8 mark is stripped, and invalid bytes become U+FFFD.
  // A sequence cut at the very end is dropped rather than replaced.
  const Case cases[] = {
      {"UTF-16 LE",
       std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "AB", "UTF-16", false},
      {"UTF-16 BE, odd byte", std::string("\xFE\xFF\0A\0B\0", 7), "AB", "UTF-16", false},
      {"UTF-16 lone surrogate",
       std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A",
       "UTF-16", false},
      {"UTF-16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", "UTF-16", false},
      {"unmarked UTF-16", std::string("A\0B\0", 4), "", "", true},
      {"UTF-8 mark", "\xEF\xBB\xBFok\xFF", "ok\xEF\xBF\xBD", "UTF-8", false},
      {"plain", "hello", "hello", "UTF-8", false},
      {"cut UTF-8 at the end", "\xE4\xB8\xAD\xE6\x96", "\xE4\xB8\xAD", "UTF-8", false},
      {"Big5", big5, "中文", "Big5", false},
      {"Big5 cut in a character", big5 + "\xA4", "中文", "Big5", false},
      {"neither", "\x80\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", std::string(kUnknownEncoding),
       false},
      {"empty", "", "", "UTF-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedText d = text_preview(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.binary, c.binary);
  }
  // The zero at index 8191 lies inside the first 8192 bytes and marks the text binary; at index
  // 8192 it is past the scan and the text stays UTF-8.
  std::string zero_at = std::string(8191, 'a') + '\0';
  EXPECT_TRUE(text_preview(zero_at).binary) << "a zero at 8,191";
  zero_at = std::string(8192, 'a') + '\0';
  EXPECT_FALSE(text_preview(zero_at).binary) << "a zero at 8,192";
  EXPECT_EQ(text_preview(zero_at).encoding, "UTF-8");
  // A Big5 lead byte with nothing after it fails outright, while empty input gives an empty
  // string.
  EXPECT_FALSE(text_decode_codepage("\xA4")) << "a lead byte alone";
  EXPECT_EQ(text_decode_codepage(""), "");
}

TEST(TextFilePreview, LinesAndLimits) {
  test::TempDir dir;
  auto lines = [](int n, const std::string& eol) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + eol;
    return s;
  };
  auto preview = [&](const std::string& name, const std::string& bytes) {
    test::write_text(dir.path() / name, bytes);
    auto p = text_file_preview((dir.path() / name).string(), kPreviewLines);
    EXPECT_TRUE(p) << name;
    return p.value_or(TextPreview{});
  };
  TextPreview empty = preview("empty.txt", "");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.encoding, "UTF-8");
  EXPECT_EQ(empty.lines, 0u);
  EXPECT_FALSE(empty.truncated);
  EXPECT_FALSE(empty.binary);

  TextPreview full = preview("200.txt", lines(200, "\n"));
  EXPECT_EQ(full.lines, 200u);
  EXPECT_FALSE(full.truncated);
  // The final line's newline is not kept in the text.
  EXPECT_EQ(full.text, lines(200, "\n").substr(0, lines(200, "\n").size() - 1));

  // With 201 lines only the first 200 are kept, and truncated is set.
  TextPreview over = preview("201.txt", lines(201, "\n"));
  EXPECT_EQ(over.lines, 200u);
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.text, full.text);

  TextPreview crlf = preview("crlf.txt", "a\r\nb\r\nc\r");
  EXPECT_EQ(crlf.text, "a\nb\nc\r") << "only a carriage return before a line feed goes";
  EXPECT_EQ(crlf.lines, 3u);

  // Few, very long lines: the first 256 KiB hold less than 200 of them, yet the file is cut.
  TextPreview log = preview("big.log", std::string(100000, 'x') + "\n" + std::string(1 << 20, 'y'));
  EXPECT_EQ(log.lines, 2u);
  EXPECT_TRUE(log.truncated);
  // The text is cut at exactly kPreviewReadBytes: 100,000 x's, a newline, then y's, which makes
  // two lines.
  EXPECT_EQ(log.text.size(), kPreviewReadBytes);

  // A zero byte makes the file binary: no text and no lines, and truncated stays false.
  TextPreview bin = preview("data.txt", std::string("ab\0cd", 5));
  EXPECT_TRUE(bin.binary);
  EXPECT_EQ(bin.text, "");
  EXPECT_EQ(bin.lines, 0u);
  EXPECT_FALSE(bin.truncated);

  // A Big5 file whose character is cut by the read limit.
  std::string big5 = "a";
  while (big5.size() < kPreviewReadBytes + 10) big5 += "\xA4\xA4";
  TextPreview cut = preview("big5.txt", big5);
  EXPECT_EQ(cut.encoding, "Big5");
  EXPECT_TRUE(cut.truncated);

  auto gone = text_file_preview((dir.path() / "deleted.txt").string(), kPreviewLines);
  ASSERT_FALSE(gone);
  // A missing file's error carries the OS error number, 2 for a path that does not exist.
  EXPECT_NE(gone.error().find("(os error 2)"), std::string::npos) << gone.error();
  EXPECT_FALSE(text_file_preview(dir.str(), kPreviewLines)) << "a folder is no text file";
}

TEST(FilePreviewJson, KeysInOrder) {
  FilePreview p;
  p.kind = PreviewKind::Video;
  p.path = "/v/a.mp4";
  p.name = "a.mp4";
  p.size = 10;
  p.mtime = 7;
  p.video = VideoInfo{4.5, 160, 120};
  // Keys come in a fixed order, and an absent text, video or note is written as null. The
  // VideoInfo fields are written as a three-element array.
  EXPECT_EQ(file_preview_json(p), R"({"kind":"video","path":"/v/a.mp4","name":"a.mp4","size":10,"mtime":7,)"
                                  R"("text":null,"video":[4.5,160,120],"note":null})");
  p.kind = PreviewKind::Text;
  p.video.reset();
  p.text = TextPreview{"a\nb", "Big5", 2, true, false};
  p.note = "n";
  EXPECT_EQ(file_preview_json(p), R"({"kind":"text","path":"/v/a.mp4","name":"a.mp4","size":10,"mtime":7,)"
                                  R"("text":{"text":"a\nb","encoding":"Big5","lines":2,"truncated":true,)"
                                  R"("binary":false},"video":null,"note":"n"})");
}

}  // namespace
}  // namespace kv
