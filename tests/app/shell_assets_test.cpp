/*
 * Checks the built page's asset table against the files in ui/dist, and checks the Brotli decoder
 * that the table depends on. The first test walks the built folder and the table side by side. It
 * decodes each entry at its recorded size, compares the bytes with the file on disk, and then
 * requires the two sets of paths to be equal. The other tests check four things: links in the
 * document resolve to table entries, an unknown path returns an error, exact decoding rejects
 * damaged streams, and each extension gets the right content type.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "app/shell/assets.h"
#include "app/shell/unbrotli.h"

namespace fs = std::filesystem;

namespace kv::app {
namespace {

// Reads in binary so the bytes compare exactly with the decoded entry. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path dist_dir() {
  // When the variable is unset, the path is taken relative to the current directory, giving
  // ./ui/dist.
  const char* src = std::getenv("KV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "ui" / "dist";
}

std::string packed(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  // Uses quality 9, the default window and generic mode. A failed encode only records a test
  // failure; the function still returns the buffer.
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span borrows the string's storage, so the string must outlive every use of the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(ShellAssets, EveryFileOfTheBuiltPageIsInTheTableExactly) {
  const fs::path dist = dist_dir();
  if (!fs::is_directory(dist)) GTEST_SKIP() << "no built page at " << dist;

  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) {
      // Table keys are rooted at "/" and use forward slashes. For example, ui/dist/assets/a.js
      // becomes "/assets/a.js".
      std::string path = "/";
      path += fs::relative(e.path(), dist).generic_string();
      on_disk.insert(path);
    }

  std::set<std::string> in_table;
  for (const auto& a : asset_table()) {
    SCOPED_TRACE(std::string(a.path));
    in_table.insert(std::string(a.path));
    auto decoded = brotli_decode_exact(a.brotli, a.size);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->size(), a.size);
    // substr(1) drops the leading "/". Joining a rooted path with std::filesystem's / would
    // replace dist instead of appending to it.
    EXPECT_TRUE(*decoded == read_file(dist / a.path.substr(1))) << "differs from its file in ui/dist";
  }
  // Comparing the sets catches both table entries that have no file and built files missing from
  // the table.
  EXPECT_EQ(in_table, on_disk);
}

TEST(ShellAssets, DocumentRefersOnlyToFilesInTheTable) {
  auto doc = asset_bytes("/");
  if (!doc) GTEST_SKIP() << "no page document in the table";
  EXPECT_EQ(*doc, *asset_bytes("/index.html"));
  // Matches only double-quoted src or href values under /assets/. Relative or single-quoted
  // references are not checked.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(doc->begin(), doc->end(), ref), end; it != end; ++it) {
    ++refs;
    EXPECT_TRUE(asset_bytes((*it)[1].str())) << (*it)[1].str();
  }
  // Requiring at least one match stops a document with no matching links from passing vacuously.
  EXPECT_GT(refs, 0) << "the document loads no script or style";
}

TEST(ShellAssets, UnknownPathIsAMessage) {
  auto r = asset_bytes("/assets/none.js");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/assets/none.js"), std::string::npos);
}

TEST(ShellAssets, ExactDecodingRefusesDamagedStreams) {
  std::string raw;
  // Builds about 5000 lines mixing CJK text and varying numbers, so the compressed stream is long
  // enough to cut and extend meaningfully.
  for (int i = 0; i < 5000; ++i) raw += "科維倫德 line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string good = packed(raw);
  // The stream must be longer than 8 bytes so the shortened and halved cases differ from each
  // other, from the empty case and from the good stream.
  ASSERT_GT(good.size(), 8u);

  auto ok = brotli_decode_exact(bytes(good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, raw);

  struct Damage {
    const char* name;
    std::string stream;
  };
  // The decoder must reject both a stream that ends early and any bytes left after a complete
  // stream, including a second copy of the whole stream.
  const Damage cases[] = {
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"trailing byte", good + "x"},
      {"two streams", good + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(brotli_decode_exact(bytes(c.stream)));
  }
}

TEST(ShellAssets, ContentTypes) {
  // Each type is chosen by file extension. The text types carry charset=utf-8 and SVG does not. An
  // unknown extension falls back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-DiaROWgH.js", "text/javascript; charset=utf-8"},
      {"/assets/index-DZ3Pfuxo.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/blob", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_of(path), type) << path;
}

}  // namespace
}  // namespace kv::app
