// The finders on generated files and hand-built trees: every reason the checks give, the walks' skip
// rules, and the pool's order and cancel.
#include "core/rules/finders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/model/categories.h"
#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using Bytes = std::string;
namespace fs = std::filesystem;

// Bitwise CRC-32 with the reflected polynomial, starting from all ones and inverted at the end:
// the checksum a PNG chunk carries.
uint32_t crc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}
// Fixed-width integers written big-endian (PNG lengths) or little-endian (ZIP and BMP fields).
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(uint16_t v) {
  return {char(v), char(v >> 8)};
}
std::string le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string le64(uint64_t v) {
  return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}
// The length counts only the data, and the CRC covers type plus data, so a flipped data byte
// breaks the CRC.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(uint32_t(data.size())) + type + data + be32(crc(type + data));
}

const std::string kPngSig = "\x89PNG\r\n\x1a\n";
// Signature, a 13-byte IHDR, a 200-byte IDAT and an empty IEND: 8 + 25 + 212 + 12 = 257 bytes.
Bytes png() {
  return kPngSig + chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", std::string(200, 'd')) +
         chunk("IEND", "");
}
// Start marker, then an APP segment whose length 0x0010 counts its own two bytes plus 14. A scan
// header of length 8 follows, then entropy data, with no end marker.
Bytes jpeg_body() {
  Bytes j = "\xFF\xD8";
  j += "\xFF\xE0" + std::string("\x00\x10", 2) + std::string(14, 'j');
  j += "\xFF\xDA" + std::string("\x00\x08", 2) + std::string(6, 's');
  // The literal is split so each hex escape stops at two digits, and the length 10 keeps the 0x00
  // byte. The data holds a stuffed FF 00 and a restart marker, which a scan must step over.
  j += std::string(
      "ab\xFF\x00"
      "cd\xFF\xD3"
      "ef",
      10);
  return j;
}
Bytes jpeg() {
  // Appends the two-byte end marker.
  return jpeg_body() + "\xFF\xD9";
}
Bytes gif() {
  // Header, 20 filler bytes and the ';' trailer.
  return "GIF89a" + std::string(20, '\x05') + ";";
}
// BM, the declared file size, a reserved zero and the pixel-data offset, padded with 0x11 up to
// len bytes (40 by default).
Bytes bmp(uint32_t size_field, uint32_t pixel_offset, size_t len = 40) {
  Bytes b = "BM" + le32(size_field) + le32(0) + le32(pixel_offset);
  b.resize(len, '\x11');
  return b;
}

// A stored archive: one local header, the central directory, then the end record.
Bytes zip(const std::string& prefix = "", bool zip64 = false) {
  // A 30-byte local header with all fields zero, the name, and five bytes of stored data.
  Bytes local = "PK\x03\x04" + std::string(26, '\0') + "a.txt" + "hello";
  // A 46-byte central directory header plus the name.
  Bytes cd = "PK\x01\x02" + std::string(42, '\0') + "a.txt";
  Bytes z = prefix + local + cd;
  const uint64_t cd_off = local.size();  // relative to the archive start, as a self-extractor leaves it
  // Plain end record: both disk numbers 0, one entry on this disk and in total, the directory's
  // size and offset, and an empty comment.
  if (!zip64)
    return z + "PK\x05\x06" + le16(0) + le16(0) + le16(1) + le16(1) + le32(uint32_t(cd.size())) +
           le32(uint32_t(cd_off)) + le16(0);
  const uint64_t rec_at = z.size();
  // Its size field 44 excludes the first 12 bytes. The directory size lands at byte 40 of the
  // record and its offset at byte 48.
  z += "PK\x06\x06" + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(1) + le64(1) +
       le64(cd.size()) + le64(cd_off);
  // The locator points back at the ZIP64 record's position.
  z += "PK\x06\x07" + le32(0) + le64(rec_at) + le32(1);
  // The all-ones counts and sizes in the plain end record send a reader on to the ZIP64 record.
  return z + "PK\x05\x06" + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFFu) +
         le32(0xFFFFFFFFu) + le16(0);
}

class Files : public ::testing::Test {
 protected:
  // Writes the bytes in binary mode inside the temporary folder and returns the full path.
  std::string put(const std::string& name, const Bytes& b) {
    const std::string p = dir.path().string() + "/" + name;
    std::ofstream(p, std::ios::binary) << b;
    return p;
  }
  test::TempDir dir;
};

TEST_F(Files, EachGeneratedFileGetsItsReason) {
  Bytes flipped = png();
  // 8 signature bytes plus 8 length and type bytes put this at the fifth IHDR data byte, so only
  // the CRC can catch it.
  flipped[8 + 8 + 5] ^= 0x40;  // inside IHDR's data
  // Drops the last 12 bytes, which are exactly the empty IEND chunk.
  Bytes png_no_iend = png().substr(0, png().size() - 12);
  // A chunk length near 2^32 right after IHDR must be reported truncated, so adding it to the read
  // position must not wrap.
  Bytes png_huge_len = kPngSig + chunk("IHDR", std::string(13, '\1')) + be32(0xFFFFFFF4u) + "IDAT" + "xxxx";
  // The APP length 4 covers only "zz", so a stray "Q" stands where the next marker must begin.
  Bytes jpeg_garbage = "\xFF\xD8" + std::string("\xFF\xE0\x00\x04zz", 6) + "Q" + "\xFF\xD9";
  // An extra 0xFF fill byte before the end marker is allowed.
  Bytes jpeg_fill = jpeg_body() + "\xFF\xFF\xD9";
  // The RIFF size promises 100 bytes, but only 8 follow it.
  Bytes webp_short = "RIFF" + le32(100) + "WEBP" + "VP8 ";
  // A RIFF size of 4 leaves room for the form type alone.
  Bytes webp_tiny = "RIFF" + le32(4) + "WEBP";
  // 20 zero bytes: fewer than the 22 bytes an end record takes.
  Bytes png_in_zip_window = Bytes(20, '\0');
  // An end record alone with every field zero: an archive with no entries.
  Bytes empty_zip = "PK\x05\x06" + std::string(18, '\0');
  // A non-zip signature plus 504 bytes; under .docx it is checked as a zip and fails there.
  Bytes ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(504, '\x02');
  // want is std::nullopt where no fault may be reported.
  struct Case {
    const char* name;
    Bytes content;
    Reason want;
  } cases[] = {
      {"sound.png", png(), std::nullopt},
      {"cut.png", png().substr(0, 100), BROKEN_TRUNCATED},
      {"flipped.png", flipped, BROKEN_DAMAGED},
      {"noiend.png", png_no_iend, BROKEN_TRUNCATED},
      {"html.png", "<!DOCTYPE html><html>not found</html>", BROKEN_NOT_THIS_KIND},
      {"hugelen.png", png_huge_len, BROKEN_TRUNCATED},
      {"sound.jpg", jpeg(), std::nullopt},
      {"cut.jpg", jpeg_body(), BROKEN_TRUNCATED},
      {"garbage.jpg", jpeg_garbage, BROKEN_DAMAGED},
      {"fill.jpg", jpeg_fill, std::nullopt},
      {"pad.gif", gif() + std::string(64, '\0'), std::nullopt},
      {"cut.gif", gif().substr(0, 20), BROKEN_TRUNCATED},
      {"big.bmp", bmp(4000, 26), BROKEN_TRUNCATED},
      {"zero-size.bmp", bmp(0, 26), std::nullopt},
      {"zero-size-bad-offset.bmp", bmp(0, 400), BROKEN_TRUNCATED},
      {"short.webp", webp_short, BROKEN_TRUNCATED},
      {"tiny.webp", webp_tiny, BROKEN_NOT_THIS_KIND},
      {"png-inside.jpg", png(), std::nullopt},
      {"zeros.png", Bytes(300, '\0'), BROKEN_TRUNCATED},
      {"scan.png", Bytes("II*\0", 4) + Bytes(40, 'x'), std::nullopt},
      {"phone.jpg",
       Bytes("\0\0\0\x18"
             "ftypheic",
             12) +
           Bytes(40, 'x'),
       std::nullopt},
      {"drawing.png", "<svg xmlns='x'/>", std::nullopt},
      {"a.zip", zip(), std::nullopt},
      {"a.docx", zip(), std::nullopt},
      {"cut.zip", zip().substr(0, zip().size() - 10), BROKEN_ZIP_DIRECTORY},
      {"sfx.zip", zip(Bytes(1000, 'M')), std::nullopt},
      {"empty.zip", empty_zip, std::nullopt},
      {"big64.zip", zip("", true), std::nullopt},
      {"old.docx", ole, BROKEN_ZIP_DIRECTORY},
      {"tiny.zip", png_in_zip_window, BROKEN_ZIP_DIRECTORY},
  };
  for (const auto& c : cases) {
    // The kind comes from the extension without its dot. Even so, png-inside.jpg and the
    // other-format headers named .png show that content of another recognized format is not
    // reported.
    const std::string ext = fs::path(c.name).extension().string().substr(1);
    const Reason got = broken_check_file(put(c.name, c.content), broken_kind_of_ext(ext));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Files, AZip64CentralDirectoryOffsetNearTheTopDoesNotWrap) {
  Bytes z = zip("", true);
  // The ZIP64 record's directory offset: close to 2^64, so offset + size would wrap to a small number.
  const size_t rec = z.find("PK\x06\x06");
  // Directory offset at record +48 and size at +40. (2^64 - 11) + 20 wraps to 9, which must not
  // pass as inside the file.
  z.replace(rec + 48, 8, le64(~uint64_t(0) - 10));
  z.replace(rec + 40, 8, le64(20));
  EXPECT_EQ(broken_check_file(put("wrap.zip", z), BROKEN_KIND_ZIP), BROKEN_ZIP_DIRECTORY);
}

TEST_F(Files, BigFifoAndOddNames) {
  // A 70 MB picture is not read, yet counts 64 MiB.
  const std::string big = put("big.jpg", "\xFF\xD8\xFF");
  ASSERT_EQ(::truncate(big.c_str(), 70'000'000), 0);
  const std::string fifo = dir.path().string() + "/x.png";
  // A fifo named as a picture: checking it must not block, and it adds no bytes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cut = png().substr(0, 60);
  std::vector<BrokenCandidate> recs = {{big, 1, 1}, {fifo, 2, 0}};
  uint32_t id = 3;
  for (std::string name :
       {std::string("new\nline.png"), std::string("-dash.png"), std::string("bad\xFF.png")})
    recs.push_back({put(name, cut), id++, 0});
  BrokenCounters counters;
  // Four workers, yet found comes back in candidate order: ids 3, 4 and 5.
  auto found = broken_run_pool(recs, counters, 4);
  ASSERT_EQ(found.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].id, 3 + i);
    EXPECT_EQ(found[i].reason, BROKEN_TRUNCATED);
  }
  // done counts every candidate, including the unread big file and the fifo.
  EXPECT_EQ(counters.done.load(), 5u);
  // The big file counts at the cap, and each 60-byte cut counts in full.
  EXPECT_EQ(counters.read_bytes.load(), BROKEN_PICTURE_CAP + 3 * cut.size());
}

TEST_F(Files, PoolKeepsCandidateOrderAndStopsOnCancel) {
  const std::string bad = put("bad.png", png().substr(0, 50));
  const std::string good = put("good.png", png());
  std::vector<BrokenCandidate> recs;
  // Every id divisible by 3 points at the broken file: 0, 3, ... 399 gives 134 hits.
  for (uint32_t i = 0; i < 400; ++i) recs.push_back({i % 3 == 0 ? bad : good, i, 0});
  BrokenCounters counters;
  auto found = broken_run_pool(recs, counters, 4);
  ASSERT_EQ(found.size(), 134u);
  // found[i].id == 3 * i holds only if results keep candidate order across four workers.
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].id, 3 * i);

  // 8 MiB of zeros makes each check slow enough for the cancel to land mid-run.
  const std::string heavy = put("heavy.png", Bytes(8 << 20, '\0'));
  std::vector<BrokenCandidate> many(3000, {heavy, 0, 0});
  BrokenCounters c2;
  std::thread run([&] { broken_run_pool(many, c2, 4); });
  while (c2.done.load() < 4) std::this_thread::yield();
  // The cancel is set only after at least four checks finished, so the pool is surely running.
  c2.cancel.store(true);
  run.join();
  // Fewer than all 3000 done shows the pool stopped early on cancel.
  EXPECT_LT(c2.done.load(), many.size());
}

// Every prefix and many one-byte changes of each format: the checks must stay inside the bytes.
TEST(BrokenChecks, DamagedInputsStayInBounds) {
  // A self-extractor style zip with 100 prefix bytes.
  Bytes sfx = zip(Bytes(100, 'M'));
  for (const Bytes& base : {png(), jpeg(), gif(), bmp(40, 26), Bytes("RIFF") + le32(8) + "WEBPVP8 ", sfx}) {
    // No result is checked; each call only has to return without reading past the span it was
    // given.
    for (size_t n = 0; n <= base.size(); ++n) {
      Bytes cut = base.substr(0, n);
      broken_check_content({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
      for (size_t at = 0; at < n; at += 3) {
        Bytes m = cut;
        // 0xFF - b changes every byte it touches, including 0x00 to 0xFF.
        m[at] = char(0xFF - m[at]);
        broken_check_content({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
      }
    }
  }
}

TEST_F(Files, DamagedZipsStayInBounds) {
  const Bytes base = zip("", true);
  // Each position in turn is set to 0xFF, and each prefix is written as its own file.
  for (size_t at = 0; at < base.size(); ++at) {
    Bytes m = base;
    m[at] = char(0xFF);
    broken_check_file(put("m.zip", m), BROKEN_KIND_ZIP);
    broken_check_file(put("c.zip", base.substr(0, at)), BROKEN_KIND_ZIP);
  }
}

using test::dir;
using test::file;

TEST(FinderWalks, SkipRulesAndExclusions) {
  Tree t = test::build_tree(dir(
      "root", {
                  dir("only-empty", {dir("e1"), dir("e2", {dir("e3")})}),
                  dir("zeros", {file("notes.txt", 0), file("init.py", 0), file("yarn.lock", 0),
                                file("APP.LOCK", 0), file("app.pid", 0), file("db-wal", 0), file("db-shm", 0),
                                file("db-journal", 0), file(".gitkeep", 0), file("__init__.py", 0),
                                file(".dockerignore", 0), file("empty.png", 0), file("pic.PNG", 10),
                                file("doc.docx", 5), file("README", 3), file("a.txt", 4)}),
                  dir("denied"),
                  dir("pending"),
                  dir(".git", {dir("refs"), file("x.png", 9)}),
                  dir("node_modules", {dir("pkg"), file("y.png", 9)}),
                  dir("kept", {dir("inner"), file("k.png", 9)}),
                  dir("link", {dir("inner2"), file("l.png", 9)}),
                  file("link.png", 9),
              }));
  // Marks nodes by name. Two folders get the denied and pending flags, and a folder and a file get
  // FLAG_REPARSE.
  auto set_flag = [&](const char* name, uint16_t f) { t.nodes[test::id_named(t, name)].flags |= f; };
  set_flag("denied", FLAG_DENIED);
  set_flag("pending", FLAG_PENDING);
  set_flag("link", FLAG_REPARSE);
  set_flag("link.png", FLAG_REPARSE);
  // Tag value 1 on "kept"; nothing under it appears in any list below.
  t.tags[test::id_named(t, "kept")] = 1;
  const auto classes = folder_class_map(t, 0);
  // The skip test is the tree's own state filter applied to each id.
  NodeSkip skip = [&](uint32_t id) { return tree_id_state_filter(t, id); };
  auto names = [&](const std::vector<uint32_t>& ids) {
    std::vector<std::string> out;
    for (uint32_t id : ids) out.push_back(node_name(t, id));
    std::sort(out.begin(), out.end());
    return out;
  };
  SmallStuff s = small_stuff_collect(t, 0, classes, skip);
  // Only the outermost fully empty folder is listed, not e1, e2 or e3 inside it. The flagged,
  // tagged and skipped folders are absent.
  EXPECT_EQ(names(s.empty_dirs), (std::vector<std::string>{"only-empty"}));
  // Zero-byte lock, pid, journal, placeholder and package-marker files are left out, as is
  // everything under skipped folders.
  EXPECT_EQ(names(s.zero_files), (std::vector<std::string>{"empty.png", "init.py", "notes.txt"}));
  std::vector<uint32_t> cand;
  for (auto p : broken_candidates(t, 0, classes, skip)) cand.push_back(p.id);
  // Only files with a non-zero size and a checked extension are candidates, matched regardless of
  // case (pic.PNG). README and a.txt are not, and nothing under .git, node_modules, kept or the
  // reparse nodes appears.
  EXPECT_EQ(names(cand), (std::vector<std::string>{"doc.docx", "pic.PNG"}));

  // The start itself is never listed.
  EXPECT_TRUE(small_stuff_collect(t, test::id_named(t, "e2"), classes, skip).empty_dirs.size() == 1);
  // Starting at e2 lists e3 but not e2 itself, and e3, having no children, finds nothing.
  EXPECT_TRUE(small_stuff_collect(t, test::id_named(t, "e3"), classes, skip).empty_dirs.empty());
}

}  // namespace
}  // namespace kv
