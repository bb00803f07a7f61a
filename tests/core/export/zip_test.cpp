/*
 * Checks zip_store, which packs named byte strings into an uncompressed ZIP archive, and the crc32
 * it stamps on each member. The tests read header fields back at fixed offsets and walk the
 * central directory to each local header. They also probe the 16-bit count and name-length limits,
 * then hand an archive to unzip and Python's zipfile.
 */
#include "core/export/zip.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// Reads four bytes at a byte offset as a host-order integer; memcpy sidesteps unaligned access,
// and the result matches the little-endian ZIP fields only on a little-endian host.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(ZipStore, Crc32) {
  // The first value is the standard CRC-32 check value. Empty input gives 0 because the final
  // inversion undoes the all-ones start.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("abc"), 0x352441C2u);
  EXPECT_EQ(crc32(""), 0u);
}

TEST(ZipStore, EmptyArchiveIsTheEndRecordAlone) {
  auto z = zip_store({});
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipStore, OneMemberLayout) {
  const ZipEntry e[] = {{"a.txt", "abc"}};
  auto z = zip_store(e);
  ASSERT_TRUE(z);
  // 111 = local header 30 + name 5 + data 3, then central entry 46 + name 5, then the 22-byte end
  // record.
  ASSERT_EQ(z->size(), 111u);
  EXPECT_EQ(le32(*z, 0), 0x04034B50u);
  EXPECT_EQ(le32(*z, 14), 0x352441C2u);
  EXPECT_EQ(z->substr(30, 8), "a.txtabc");
  EXPECT_EQ(le32(*z, 38), 0x02014B50u);
  EXPECT_EQ(le32(*z, 38 + 42), 0u);         // local header offset
  EXPECT_EQ(le32(*z, 111 - 22 + 12), 51u);  // directory size
  EXPECT_EQ(le32(*z, 111 - 22 + 16), 38u);  // directory offset
}

TEST(ZipStore, OffsetsPointAtLocalHeaders) {
  const ZipEntry e[] = {{"x", ""}, {"dir/y.bin", std::string_view("\0\1\2", 3)}, {"z", "zz"}};
  auto z = zip_store(e);
  ASSERT_TRUE(z);
  size_t dir = le32(*z, z->size() - 22 + 16);
  size_t expect = 0;
  for (const auto& m : e) {
    EXPECT_EQ(le32(*z, dir + 42), expect);
    EXPECT_EQ(le32(*z, expect), 0x04034B50u);
    // Neither record carries extra fields or comments, so each length is its fixed part plus the
    // name, and the local record also holds the data.
    dir += 46 + m.name.size();
    expect += 30 + m.name.size() + m.data.size();
  }
  EXPECT_EQ(le32(*z, 14), 0u);  // empty member: CRC 0
}

TEST(ZipStore, RefusesWhatOnlyZip64CouldHold) {
  // 65536 members overflow the 16-bit entry count and a 65536-byte name overflows the 16-bit name
  // length, while 65535 members still fit.
  std::vector<ZipEntry> many(65536, ZipEntry{"a", ""});
  auto z = zip_store(many);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), kTooLargeForXlsx);
  std::string long_name(65536, 'n');
  const ZipEntry e[] = {{long_name, ""}};
  EXPECT_FALSE(zip_store(e));
  many.resize(65535);
  EXPECT_TRUE(zip_store(many));
}

TEST(ZipStore, StandardToolsReadIt) {
  test::TempDir dir;
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const ZipEntry e[] = {{"a.txt", "abc"}, {"sub/b.bin", big}, {"empty", ""}};
  auto z = zip_store(e);
  ASSERT_TRUE(z);
  auto path = dir.path() / "t.zip";
  test::write_text(path, *z);
  int st = -1;
  std::string out = test::run_command("unzip -t " + path.string() + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  out = test::run_command("unzip -l " + path.string() + " 2>&1", &st);
  // Members carry the lowest DOS time stamp, which the listing prints in this form.
  EXPECT_NE(out.find("1980-01-01 00:00"), std::string::npos) << out;
  out = test::run_command(
      "/usr/bin/python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
      "print(\",\".join(\"%s:%d\" % (i.filename, len(z.read(i))) for i in z.infolist()))' " +
          path.string() + " 2>&1",
      &st);
  EXPECT_EQ(out, "a.txt:3,sub/b.bin:100000,empty:0\n");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Bit by bit, as the format defines it; checks the fast paths at every length around their blocks.
uint32_t crc32_reference(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(ZipStore, Crc32MatchesTheBitwiseDefinitionAtEveryLength) {
  std::string data(1200, '\0');
  uint32_t x = 12345;
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  // Offsets 0 to 2 shift each slice's start, and every length up to 300 is tried, so any block
  // boundary in the fast paths is crossed at every alignment.
  for (size_t off = 0; off < 3; ++off)
    for (size_t len = 0; len + off <= data.size(); len += (len < 300 ? 1 : 37))
      ASSERT_EQ(crc32(std::string_view(data).substr(off, len)), crc32_reference(data.substr(off, len)))
          << off << " " << len;
}

}  // namespace
}  // namespace kv
