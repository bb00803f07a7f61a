/*
 * Tests the NTFS master file table reader from raw bytes upward. It covers the fixup check on each
 * record, and parsing one FILE record into flags, times, sizes, names and data runs. It also
 * covers decoding mapping pairs into runs, parsing chunks of consecutive records, and merging
 * chunk results with their extension records into one table indexed by record number. The last
 * parts are reading at offsets, the parallel workers, and opening a volume by following record 0's
 * attribute list. Records built with RecordBuilder pass through mft_fixup before mft_parse_record
 * sees them, as records read from disk do. Each chunk result refers to its name buffer by chunk
 * index, and results are sorted before mft_merge joins them. One test reads a real NTFS image and
 * is skipped when none can be had.
 */
#include "core/scan/mft.h"

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/base/wtf8.h"
#include "core/scan/mftread.h"
#include "fixtures/env_var.h"
#include "fixtures/mft_records.h"
#include "fixtures/ntfs_image.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using test::file_name_value;
using test::RecordBuilder;
using test::std_info_value;

std::string utf8(const std::u16string& s) {
  std::string out;
  wtf8_push_utf16(out, s);
  return out;
}

// Every file and folder written through the mount, read back from the raw table.
TEST(MftImage, RecordsMatchWhatTheMountShowed) {
  std::string why;
  auto image = test::shared_ntfs_image(&why);
  // When the shared image cannot be built, the reason arrives in why and the test is skipped
  // rather than failed.
  if (!image) GTEST_SKIP() << why;
  auto vol = mft_open(image->image);
  ASSERT_TRUE(vol) << vol.error();
  EXPECT_EQ(vol->bytes_per_record, 1024u);
  size_t allocated_runs = 0;
  // Only allocated runs count, because sparse runs would not show that $MFT is split across the
  // disk.
  for (const DataRun& r : vol->runs) allocated_runs += r.kind == RunKind::Allocated;
  EXPECT_GT(allocated_runs, 1u) << "the fixture should spread $MFT over several runs";

  auto read = mft_read_parallel(*vol, 4, 1, nullptr);
  ASSERT_TRUE(read) << read.error();
  const MftTables& t = read->first;
  EXPECT_EQ(read->second.torn, 0u);
  // Only whole 1024-byte records are read, so the byte count is valid_length rounded down to a
  // multiple of the record size.
  EXPECT_EQ(read->second.bytes_read, vol->valid_length / 1024 * 1024);

  // Every name of a record: (parent, name).
  std::map<uint64_t, std::set<std::pair<uint64_t, std::string>>> names;
  for (uint64_t r = 0; r < t.records.size(); ++r) {
    const MftRecordEntry& e = t.records[r];
    // A zero-length name means the record gave no primary name, so it adds nothing here.
    if (e.name.length) names[r].insert({e.link, std::string(name_ref_bytes(t.names, e.name))});
  }
  for (const MftExtraName& l : t.links)
    names[l.owner].insert(
        {l.parent, std::string(name_ref_bytes(t.names, {l.name_offset, l.chunk, l.name_length}))});

  ASSERT_GT(image->entries.size(), 3000u);
  for (const test::NtfsEntry& want : image->entries) {
    SCOPED_TRACE(want.path);
    ASSERT_LT(want.record, t.records.size());
    const MftRecordEntry& e = t.records[want.record];
    EXPECT_TRUE(e.flags & MFT_IN_USE);
    EXPECT_EQ(bool(e.flags & MFT_DIRECTORY), want.dir);
    EXPECT_TRUE(names[want.record].count({want.parent, want.name})) << "name or parent differs";
    // For files, the number of distinct (parent, name) pairs must equal the hard-link count the
    // mount reported.
    if (!want.dir) EXPECT_EQ(names[want.record].size(), want.links);
    if (want.dir || want.symlink) continue;
    EXPECT_EQ(e.size, want.size);
    // Small files may keep their data inside the record, so allocated is checked against the block
    // count only for files of 4096 bytes or more.
    if (want.size >= 4096) EXPECT_EQ(e.allocated, want.blocks_bytes);
    if (want.size < 500) EXPECT_EQ(e.allocated, 0u) << "resident data has no clusters";
  }
  // The 200-character name and the emoji (a surrogate pair on disk) come back as written.
  bool long_name = false, emoji = false;
  for (auto& [rec, set] : names)
    for (auto& [parent, n] : set) {
      long_name |= n == std::string(200, 'L') + ".txt";
      emoji |= n == "\xF0\x9F\x98\x80 smile.png";
    }
  EXPECT_TRUE(long_name);
  EXPECT_TRUE(emoji);
}

TEST(MftFixup, CountsAndMismatches) {
  // One 1024-byte record with a single file name; RecordBuilder writes the update sequence that
  // mft_fixup checks and undoes.
  std::vector<uint8_t> rec = RecordBuilder().resident(0x30, file_name_value(5, 1, u"a")).finish();
  {
    auto copy = rec;
    // With 512-byte sectors the check covers the last two bytes of each sector, offsets 510 and
    // 1022, and restores the bytes saved in the update sequence array.
    EXPECT_TRUE(mft_fixup(copy.data(), copy.size(), 512));
    // The protected bytes are restored.
    EXPECT_EQ(copy[510], 0);
    EXPECT_EQ(copy[1022], 0);
  }
  {
    // First sector written anew, last one not: its tail still holds an old sequence number.
    auto copy = rec;
    // Byte 1022 no longer equals the sequence number, so the second sector looks torn.
    copy[1022] = 0x06;
    auto r = mft_fixup(copy.data(), copy.size(), 512);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "torn record (fixup mismatch)");
  }
  {
    auto copy = rec;
    // Offset 6 of the record header holds the array's entry count; 0 leaves not even the sequence
    // number.
    test::put16(copy, 6, 0);
    EXPECT_EQ(mft_fixup(copy.data(), copy.size(), 512).error(), "bad update sequence array");
    test::put16(copy, 6, 1);  // only the sequence number: nothing to compare
    EXPECT_TRUE(mft_fixup(copy.data(), copy.size(), 512));
    test::put16(copy, 6, 3);
    // Offset 4 holds where the array starts; at 1020, three two-byte entries would need bytes up
    // to 1026.
    test::put16(copy, 4, 1020);  // the array would end past the record
    EXPECT_EQ(mft_fixup(copy.data(), copy.size(), 512).error(), "bad update sequence array");
  }
  {
    auto copy = rec;
    copy[0] = 'B';
    EXPECT_EQ(mft_fixup(copy.data(), copy.size(), 512).error(), "not a FILE record");
    // 40 bytes are too short for the header, which gives the same error as a wrong signature.
    EXPECT_EQ(mft_fixup(rec.data(), 40, 512).error(), "not a FILE record");
  }
  {
    // Count 3 over 1024 bytes compares at 510 and 1022 whatever sector size is passed.
    auto copy = rec;
    EXPECT_TRUE(mft_fixup(copy.data(), copy.size(), 4096));
  }
}

TEST(MftChunk, TornAndDamagedRecordsAreCounted) {
  std::vector<uint8_t> chunk;
  auto add = [&](std::vector<uint8_t> r) { chunk.insert(chunk.end(), r.begin(), r.end()); };
  add(test::plain_file_record(5, u"good.txt", 10));
  auto torn = test::plain_file_record(5, u"torn.txt", 10);
  torn[1022] ^= 0xFF;
  add(torn);
  auto damaged = test::plain_file_record(5, u"bad.txt", 10);
  test::put16(damaged, 6, 0);
  add(damaged);
  add(std::vector<uint8_t>(1024, 0));  // never used: not counted
  auto unused = test::plain_file_record(5, u"gone.txt", 10);
  // Offset 0x16 holds the record flags; clearing it marks the record as not in use.
  unused[0x16] = 0;  // deleted record whose tail is torn: not counted either
  unused[1022] ^= 0xFF;
  add(unused);
  // Parses five 1024-byte records numbered from 40, in 512-byte sectors, with names stored under
  // chunk index 3. Every record gets a slot, but only the good one keeps its flags. The torn
  // in-use record counts as torn, and the bad array counts as damaged.
  MftChunkResult r = mft_parse_chunk(chunk.data(), chunk.size(), 40, 1024, 512, 3);
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.torn, 1u);
  EXPECT_EQ(r.damaged, 1u);
  EXPECT_EQ(r.records[0].flags & MFT_IN_USE, MFT_IN_USE);
  EXPECT_EQ(r.records[0].name.chunk, 3);
  EXPECT_EQ(r.names.substr(r.records[0].name.offset, r.records[0].name.length), "good.txt");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r.records[i].flags, 0) << i;
}

TEST(MftParse, FieldsOfAFileRecord) {
  ParsedFileRecord out;
  {
    auto rec = RecordBuilder()
                   .resident(0x10, std_info_value(test::unix_to_filetime(1600000000), 0x26))
                   .resident(0x30, file_name_value(77, 3, u"Résumé.doc"))
                   .nonresident(0x80, 0, {0x11, 0x05, 0x20, 0x00}, 20480, 18000)
                   .finish();
    ASSERT_TRUE(mft_fixup(rec.data(), rec.size(), 512));
    ASSERT_TRUE(mft_parse_record(rec.data(), rec.size(), true, out));
    EXPECT_EQ(out.flags, MFT_IN_USE | MFT_SIZES_KNOWN);
    // The FILETIME made from Unix second 1600000000 comes back as exactly those seconds.
    EXPECT_EQ(out.mtime, 1600000000u);
    EXPECT_EQ(out.attributes, 0x26u);
    EXPECT_EQ(out.data_size, 18000u);
    EXPECT_EQ(out.allocated, 20480u);
    ASSERT_EQ(out.names.size(), 1u);
    EXPECT_EQ(out.names[0].parent, 77u);
    EXPECT_EQ(out.names[0].name_space, 3);
    EXPECT_EQ(out.name_units, u"Résumé.doc");
    ASSERT_EQ(out.data_pieces.size(), 1u);
    // The pairs 0x11 0x05 0x20 give a run of 5 clusters at cluster 0x20. The header's low nibble
    // sizes the length field and its high nibble sizes the offset field, one byte each here.
    EXPECT_EQ(out.data_pieces[0].runs, (std::vector<DataRun>{{RunKind::Allocated, 0x20, 5}}));
  }
  {
    // Compressed: the clusters really used; a folder; an extension record; times out of range.
    auto rec = RecordBuilder(1024, 0x0003, 900)
                   .resident(0x10, std_info_value(1000, 0))
                   .nonresident(0x80, 0, {}, 65536, 60000, 8192, 4)
                   .finish();
    ASSERT_TRUE(mft_fixup(rec.data(), rec.size(), 512));
    ASSERT_TRUE(mft_parse_record(rec.data(), rec.size(), false, out));
    EXPECT_EQ(out.flags, MFT_IN_USE | MFT_DIRECTORY | MFT_EXTENSION | MFT_SIZES_KNOWN);
    EXPECT_EQ(out.base_record, 900u);
    // allocated is 8192, the bytes the compressed stream really holds, not the 65536 allocated for
    // it.
    EXPECT_EQ(out.allocated, 8192u);
    // std_info_value(1000, 0) is a FILETIME of 1000 ticks after 1601, far before the Unix epoch,
    // so mtime clamps to 0.
    EXPECT_EQ(out.mtime, 0u);  // before 1970
    EXPECT_TRUE(out.data_pieces.empty()) << "runs are kept only with extras";
  }
  {
    auto rec = RecordBuilder()
                   .resident(0x10, std_info_value(test::unix_to_filetime(5000000000ull), 0))
                   .resident(0x80, std::vector<uint8_t>(100, 'x'))
                   .resident(0x80, std::vector<uint8_t>(7, 'x'), 2)  // a named stream does not count
                   .finish();
    ASSERT_TRUE(mft_fixup(rec.data(), rec.size(), 512));
    ASSERT_TRUE(mft_parse_record(rec.data(), rec.size(), false, out));
    // mtime holds 32-bit Unix seconds, and 5000000000 exceeds 0xFFFFFFFF, so the value saturates.
    EXPECT_EQ(out.mtime, 0xFFFFFFFFu);  // after 2106
    // Only the unnamed data stream sets the size. Its data sits inside the record, so it has no
    // clusters.
    EXPECT_EQ(out.data_size, 100u);
    EXPECT_EQ(out.allocated, 0u);
  }
}

// Damaged records: each case is parsed from a buffer of exactly its length, so that the sanitizer build
// catches any read past it.
TEST(MftParse, DamagedRecordsNeverReadOutOfBounds) {
  // The record holds standard information, an attribute list, a file name and two nonresident
  // attributes, so the bounds checks of each kind are reached.
  const std::vector<uint8_t> good = RecordBuilder()
                                        .resident(0x10, std_info_value(test::unix_to_filetime(1600000000), 0))
                                        .resident(0x20, std::vector<uint8_t>(64, 1))
                                        .resident(0x30, file_name_value(5, 1, u"name.txt"))
                                        .nonresident(0x80, 0, {0x21, 0x04, 0x00, 0x10, 0x00}, 16384, 16000)
                                        .nonresident(0x20, 0, {0x11, 0x01, 0x30, 0x00}, 4096, 300)
                                        .finish();
  struct Case {
    const char* what;
    size_t at;  // byte to overwrite (after the fixup)
    std::vector<uint8_t> bytes;
    size_t length;  // 0: the whole record
  };
  const size_t a1 = 0x38;  // first attribute
  // Header offsets are 0x14 for the first attribute and 0x18 for bytes in use. Within an
  // attribute, +4 is its length, +0x10 the value length and +0x14 the value offset, all
  // little-endian.
  const std::vector<Case> cases = {
      {"first attribute offset past the record", 0x14, {0xF0, 0x03}, 0},
      {"first attribute offset at the end", 0x14, {0xFC, 0x03}, 0},
      {"bytes in use below the header", 0x18, {0x10, 0, 0, 0}, 0},
      {"bytes in use past the record", 0x18, {0xFF, 0xFF, 0, 0}, 0},
      {"zero attribute length", a1 + 4, {0, 0, 0, 0}, 0},
      {"attribute length past the record", a1 + 4, {0x00, 0x10, 0, 0}, 0},
      {"huge attribute length", a1 + 4, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"value offset past the attribute", a1 + 0x14, {0xFF, 0x00}, 0},
      {"value length past the attribute", a1 + 0x10, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
      {"cut in the middle of the attributes", 0, {}, 200},
      {"cut right after the header", 0, {}, 48},
      {"cut inside the header", 0, {}, 47},
  };
  ParsedFileRecord out;
  std::vector<uint8_t> fixed = good;
  ASSERT_TRUE(mft_fixup(fixed.data(), fixed.size(), 512));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec(fixed.begin(),
                             fixed.begin() + static_cast<ptrdiff_t>(c.length ? c.length : fixed.size()));
    if (!c.bytes.empty())
      std::copy(c.bytes.begin(), c.bytes.end(), rec.begin() + static_cast<ptrdiff_t>(c.at));
    // The result is ignored; a case passes as long as parsing stays inside the buffer.
    mft_parse_record(rec.data(), rec.size(), true, out);
    auto raw = std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(rec.size()));
    // The same cut of the raw record also goes through fixup, so its checks meet short buffers
    // too.
    mft_fixup(raw.data(), raw.size(), 512);
  }
  // Name length bytes claiming more units than the value holds are refused.
  {
    auto value = file_name_value(5, 1, u"ab");
    // Byte 0x40 of a file name value is its length in UTF-16 units; 200 units would run far past
    // the 2 present.
    value[0x40] = 200;
    auto rec = RecordBuilder().resident(0x30, value).finish();
    ASSERT_TRUE(mft_fixup(rec.data(), rec.size(), 512));
    // The record still parses; only the bad name is dropped.
    ASSERT_TRUE(mft_parse_record(rec.data(), rec.size(), true, out));
    EXPECT_TRUE(out.names.empty());
  }
  // Random damage with a fixed seed: bytes flipped and lengths cut.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> rec = fixed;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; ++k) rec[rng() % 0x180] = static_cast<uint8_t>(rng());
    // Every third round also cuts the record to a random length below 1024, possibly zero.
    rec.resize(round % 3 == 0 ? rng() % rec.size() : rec.size());
    // exact is a fresh buffer of the cut length, so capacity left over from resize cannot hide a
    // read past the end.
    std::vector<uint8_t> exact(rec.begin(), rec.end());
    mft_parse_record(exact.data(), exact.size(), true, out);
    std::vector<uint8_t> again(good.begin(), good.begin() + static_cast<ptrdiff_t>(exact.size()));
    for (int k = 0; k < flips; ++k) again[rng() % again.size()] ^= static_cast<uint8_t>(rng());
    mft_fixup(again.data(), again.size(), 512);
    // The raw record gets fresh damage before fixup and is parsed as a chunk, so chunk parsing
    // also meets torn, partial and garbled records.
    MftChunkResult chunk = mft_parse_chunk(again.data(), again.size(), 0, 1024, 512, 0);
    (void)chunk;
  }
  // Mapping pairs and attribute lists over every cut of a damaged buffer.
  const std::vector<uint8_t> pairs = {0x31, 0x10, 0x00, 0x10, 0x00, 0x44, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x01, 0x02, 0x03};
  // Every prefix, from empty to whole, is decoded both as mapping pairs and as an attribute list.
  for (size_t n = 0; n <= pairs.size(); ++n) {
    std::vector<uint8_t> cut(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(n));
    mft_decode_runs(cut.data(), cut.size());
    mft_decode_attr_list(cut.data(), cut.size());
  }
}

TEST(MftRuns, DecodingMappingPairs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    std::vector<DataRun> runs;
  };
  // Offsets are signed deltas from the previous run: in the second case 0xF0 is -16, so the run
  // moves from 0x40 back to 0x30. A header with no offset field makes a sparse run. Damage stops
  // decoding and keeps only the runs decoded before it, so a bad first pair gives nothing; 0x10 +
  // (-0x20) falls below cluster 0.
  const std::vector<Case> cases = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{RunKind::Allocated, 0x5634, 0x18}}},
      {"negative delta moves back",
       {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00},
       {{RunKind::Allocated, 0x40, 4}, {RunKind::Allocated, 0x30, 2}}},
      {"sparse run",
       {0x01, 0x08, 0x11, 0x02, 0x10, 0x00},
       {{RunKind::Sparse, 0, 8}, {RunKind::Allocated, 0x10, 2}}},
      {"zero header ends the list",
       {0x11, 0x04, 0x40, 0x00, 0x11, 0x01, 0x01},
       {{RunKind::Allocated, 0x40, 4}}},
      {"cut pair", {0x11, 0x04, 0x40, 0x22, 0x01}, {{RunKind::Allocated, 0x40, 4}}},
      {"zero length field", {0x10, 0x04, 0x11, 0x01, 0x01}, {}},
      {"offset field of nine bytes", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"below cluster 0 is damage",
       {0x11, 0x04, 0x10, 0x11, 0x01, 0xE0, 0x11, 0x01, 0x01},
       {{RunKind::Allocated, 0x10, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mft_decode_runs(c.pairs.data(), c.pairs.size()), c.runs);
  }
}

TEST(MftRuns, JoiningPiecesAndCheckingThemAgainstTheVolume) {
  std::vector<RunPiece> pieces = {{100, {{RunKind::Allocated, 500, 10}}},
                                  {0, {{RunKind::Allocated, 50, 60}}},
                                  {30, {{RunKind::Allocated, 900, 5}}}};  // overlaps the first: dropped
  // Pieces are ordered by starting VCN: 0..60, then the piece at 100. The 40-cluster gap between
  // 60 and 100 becomes a sparse run, and the piece at 30 falls inside 0..60 and is dropped.
  EXPECT_EQ(mft_run_list(pieces),
            (std::vector<DataRun>{
                {RunKind::Allocated, 50, 60}, {RunKind::Sparse, 0, 40}, {RunKind::Allocated, 500, 10}}));
  // Runs must end at or before the volume's cluster count: 90 + 10 = 100 fits exactly, 91 + 10
  // does not, and ~0 + 2 wraps around.
  EXPECT_TRUE(mft_runs_fit({{RunKind::Allocated, 90, 10}}, 4096, 100));
  EXPECT_FALSE(mft_runs_fit({{RunKind::Allocated, 91, 10}}, 4096, 100));
  EXPECT_FALSE(mft_runs_fit({{RunKind::Allocated, ~0ull, 2}}, 4096, 100));
  // 2^60 clusters of 4096 bytes would need 2^72 bytes.
  EXPECT_FALSE(mft_runs_fit({{RunKind::Sparse, 0, 1ull << 60}}, 4096, 100)) << "bytes would overflow";
}

TEST(MftNames, ChoosingARecordsNames) {
  struct Name {
    uint64_t parent;
    uint8_t ns;
    std::u16string text;
  };
  struct Case {
    const char* what;
    std::vector<Name> names;
    std::string primary;
    std::vector<std::string> extra;
  };
  // Name spaces are 0 POSIX, 1 Win32, 2 DOS, and 3 Win32 and DOS. A DOS name goes when another
  // name shares its folder, a Win32 name wins the primary place over POSIX, and the same text
  // twice in one folder is kept once. Every other name becomes an extra name.
  const std::vector<Case> cases = {
      {"Win32 and DOS in one folder",
       {{5, 2, u"LONGNA~1.TXT"}, {5, 1, u"long name.txt"}},
       "long name.txt",
       {}},
      {"DOS name in another folder stays",
       {{5, 1, u"long name.txt"}, {9, 2, u"LONGNA~1.TXT"}},
       "long name.txt",
       {"LONGNA~1.TXT"}},
      {"POSIX and Win32 differ", {{5, 0, u"posix"}, {5, 1, u"Win32"}}, "Win32", {"posix"}},
      {"hard links in two folders", {{5, 1, u"first"}, {6, 1, u"second"}}, "first", {"second"}},
      {"same text twice in one folder", {{5, 0, u"same"}, {5, 3, u"same"}}, "same", {}},
      {"no name at all", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder b;
    for (const Name& n : c.names) b.resident(0x30, file_name_value(n.parent, n.ns, n.text));
    auto rec = b.finish();
    // The single record is parsed as record 70 of chunk 0, so every extra name must name 70 as its
    // owner.
    MftChunkResult r = mft_parse_chunk(rec.data(), rec.size(), 70, 1024, 512, 0);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.names.substr(r.records[0].name.offset, r.records[0].name.length), c.primary);
    std::vector<std::string> extra;
    for (const MftExtraName& x : r.extra_names) {
      EXPECT_EQ(x.owner, 70u);
      EXPECT_EQ(x.from_extension, 0);
      extra.push_back(r.names.substr(x.name_offset, x.name_length));
    }
    EXPECT_EQ(extra, c.extra);
  }
}

TEST(MftMerge, ExtensionRecordsGiveTheirSizesAndLongNames) {
  std::vector<uint8_t> chunk;
  auto add = [&](std::vector<uint8_t> r) { chunk.insert(chunk.end(), r.begin(), r.end()); };
  // Record 16: a base record holding only the DOS name; record 17 its extension with the long name and
  // the first piece of the data.
  add(RecordBuilder()
          .resident(0x10, std_info_value(0, 0))
          .resident(0x30, file_name_value(5, 2, u"LONGFI~1.BIN"))
          .finish());
  // An in-use extension whose base is record 16, placed right after it as record 17.
  add(RecordBuilder(1024, 0x0001, 16)
          .resident(0x30, file_name_value(5, 1, u"long file.bin"))
          .nonresident(0x80, 0, {0x11, 0x02, 0x30, 0x00}, 8192, 7000)
          .finish());
  // Record 18: an extension whose base is not in use.
  add(RecordBuilder(1024, 0x0001, 40).resident(0x30, file_name_value(5, 1, u"orphan")).finish());
  std::vector<uint8_t> second = chunk;
  // Chunk a covers records 16, 17 and 18.
  MftChunkResult a = mft_parse_chunk(chunk.data(), chunk.size(), 16, 1024, 512, 0);
  // A second chunk far away, to check the references keep pointing at their own buffer.
  auto far = test::plain_file_record(5, u"far.txt", 3);
  MftChunkResult b = mft_parse_chunk(far.data(), far.size(), 30, 1024, 512, 1);
  std::vector<MftChunkResult> results;
  results.push_back(std::move(b));
  results.push_back(std::move(a));
  // The results were pushed in reverse record order; sorting restores record order before the
  // merge.
  sort_chunk_results(results);
  // 41 slots cover record numbers 0 through 40, so record 30 and the orphan's base 40 have a
  // place.
  MftTables t = mft_merge(std::move(results), 41);
  const MftRecordEntry& e = t.records[16];
  EXPECT_EQ(name_ref_bytes(t.names, e.name), "long file.bin");
  EXPECT_EQ(e.size, 7000u);
  EXPECT_EQ(e.allocated, 8192u);
  EXPECT_TRUE(t.links.empty()) << "the DOS name in the same folder goes";
  EXPECT_EQ(name_ref_bytes(t.names, t.records[30].name), "far.txt");
  EXPECT_EQ(t.orphans, 1u);
  // The orphan's pair (40, 18) is listed even though its base is not in use.
  EXPECT_EQ(t.extension_pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{16, 17}, {40, 18}}));
  EXPECT_EQ(name_ref_bytes(t.names, {0, 9, 4}), "") << "a reference outside the buffers reads empty";
}

TEST(MftRead, ShortReadsContinueAtTheAdvancedOffset) {
  test::TempDir tmp;
  const std::string file = tmp.str() + "/vol.img";
  std::string data(20000, '\0');
  // Each byte is derived from its position, so data read from the wrong offset would not compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  test::write_text(file, data);
  test::EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  // With test hooks on, this variable is set to 700, below the 5000-byte request, so the read
  // below comes back in short pieces.
  test::EnvVar cap("KORVELUND_TEST_MAX_READ", "700");
  auto h = open_volume(file, true);
  ASSERT_TRUE(h) << h.error();
  auto got = mft_read_at(*h, 512, 1000, 5000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), data.substr(1000, 5000));
  // The file ends at 20000, 100 bytes into this request, so the read fails instead of returning a
  // short buffer.
  auto past = mft_read_at(*h, 512, 19900, 1000);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "unexpected end of file");
}

TEST(MftWorkers, FailureTexts) {
  test::TempDir tmp;
  const std::string file = tmp.str() + "/vol.img";
  test::write_text(file, std::string(64 * 1024, 'x'));
  // A volume described only by its sizes, with no runs, used to drive the workers directly.
  auto volume = [](const std::string& drive) {
    MftVolume v;
    v.drive = drive;
    v.bytes_per_sector = 512;
    v.bytes_per_record = 1024;
    v.bytes_per_cluster = 4096;
    return v;
  };
  const MftVolume vol = volume(file);
  // The second chunk lies past the end of the file.
  const std::vector<MftChunk> chunks = {{0, 4096, 0}, {1 << 20, 4096, 4}, {8192, 4096, 8}};
  {
    MftWorkerContext ctx{vol, chunks};
    uint64_t calls = 0;
    ctx.progress = [&](uint64_t, uint64_t) { ++calls; };
    ctx.total_bytes = 3 * 4096;
    // calls ends at 1, so with one worker the third chunk is not reported either once the second
    // has failed.
    auto errors = mft_scoped_workers(1, ctx);
    ASSERT_EQ(errors.size(), 1u);
    // The position in the message is the failed chunk's byte offset, 1 << 20.
    EXPECT_EQ(errors[0], "讀取 $MFT 失敗（位置 1048576）：unexpected end of file");
    EXPECT_EQ(calls, 1u) << "the failed chunk is not reported";
  }
  {
    const MftVolume gone = volume("not-a-volume");
    MftWorkerContext ctx{gone, chunks};
    // Each of the three workers fails to open the volume on its own and reports the same text.
    auto errors = mft_scoped_workers(3, ctx);
    EXPECT_EQ(errors, std::vector<std::string>(3, "「not-a-volume」不是本機磁碟代號"));
  }
  {
    // An empty plan: one worker succeeds without a chunk and reports nothing.
    const std::vector<MftChunk> none;
    MftWorkerContext ctx{vol, none};
    ctx.progress = [](uint64_t, uint64_t) { ADD_FAILURE() << "no progress without chunks"; };
    // Even with no chunks, mft_worker_count gives one worker.
    EXPECT_TRUE(mft_scoped_workers(mft_worker_count(8, 0), ctx).empty());
    EXPECT_TRUE(ctx.results.empty());
  }
  EXPECT_EQ(mft_worker_count(0, 100), 1u);
  // A chunk's index travels in 16 bits: 65,534 chunks are read (here the readers then fail to open the
  // volume), 65,535 are refused before any reader starts.
  for (uint64_t chunks : {65534ull, 65535ull}) {
    MftVolume v = volume("not-a-volume");
    // The table is chunks << 20 bytes held in chunks << 8 clusters of 4096 bytes, one MiB per
    // chunk, in a single run from cluster 0.
    v.valid_length = chunks << 20;
    v.total_clusters = chunks << 8;
    v.runs = {{RunKind::Allocated, 0, chunks << 8}};
    auto r = mft_read_parallel(v, 2, 1, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), chunks == 65535 ? "$MFT 太分散" : "「not-a-volume」不是本機磁碟代號");
  }
  EXPECT_EQ(mft_worker_count(8, 3), 3u);
  // Together these cases show the worker count is at least 1, at most the chunk count and at most
  // 32.
  EXPECT_EQ(mft_worker_count(40, 100), 32u);
}

// A one-MiB volume made by hand: boot sector, record 0 at cluster 4 whose attribute list sends the
// second piece of $MFT's data to extension record 3.
struct HandVolume {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);
  std::vector<uint8_t> record0;

  HandVolume() {
    // Boot sector fields: 0x0B is 512 bytes per sector and 0x0D is 8 sectors per cluster, so a
    // cluster is 4096 bytes. 0x28 is 2048 total sectors, which is 256 clusters, and 0x30 puts $MFT
    // at cluster 4.
    std::memcpy(bytes.data() + 3, "NTFS    ", 8);
    test::put16(bytes, 0x0B, 512);
    bytes[0x0D] = 8;
    test::put64(bytes, 0x28, 2048);
    test::put64(bytes, 0x30, 4);
    bytes[0x40] = 0xF6;  // 2^10-byte records
    std::vector<uint8_t> list;
    // Each attribute-list entry is 32 bytes: attribute type 0x80 at 0, entry length at 4, starting
    // VCN at 8, and at 0x10 the record that holds that piece.
    auto entry = [&](uint64_t vcn, uint64_t record) {
      std::vector<uint8_t> e(32, 0);
      test::put32(e, 0, 0x80);
      test::put16(e, 4, 32);
      test::put64(e, 8, vcn);
      test::put64(e, 0x10, record);
      list.insert(list.end(), e.begin(), e.end());
    };
    entry(0, 0);
    // VCNs 0 and 1 stay in record 0, and VCNs from 2 on are found in record 3.
    entry(2, 3);
    record0 = RecordBuilder()
                  .resident(0x10, std_info_value(0, 6))
                  .resident(0x20, list)
                  .nonresident(0x80, 0, {0x11, 0x02, 0x04, 0x00}, 16384, 16384)
                  .finish();
    put_record(0, record0);
    // Record 3 is an in-use extension whose data starts at VCN 2, with 2 clusters from cluster
    // 0x14 = 20.
    put_record(3, RecordBuilder(1024, 1, 0).nonresident(0x80, 2, {0x11, 0x02, 0x14, 0x00}, 0, 0).finish());
  }
  void put_record(uint64_t n, const std::vector<uint8_t>& r) {
    // Record n starts at byte 4 * 4096 + n * 1024, inside the first run.
    std::memcpy(bytes.data() + 4 * 4096 + n * 1024, r.data(), r.size());
  }
  std::string write(const test::TempDir& tmp, const std::string& name) const {
    const std::string p = tmp.str() + "/" + name;
    test::write_text(p, std::string(bytes.begin(), bytes.end()));
    return p;
  }
};

TEST(MftOpen, FollowsTheAttributeListAndRefusesDamage) {
  test::TempDir tmp;
  {
    HandVolume v;
    auto vol = mft_open(v.write(tmp, "good.img"));
    ASSERT_TRUE(vol) << vol.error();
    // The two pieces are joined in VCN order: clusters 4 and 5 from record 0, then 20 and 21 from
    // record 3.
    EXPECT_EQ(vol->runs, (std::vector<DataRun>{{RunKind::Allocated, 4, 2}, {RunKind::Allocated, 20, 2}}));
    EXPECT_EQ(vol->valid_length, 16384u);
    // 2048 sectors of 512 bytes in 4096-byte clusters give 256 clusters.
    EXPECT_EQ(vol->total_clusters, 256u);
  }
  struct Case {
    const char* what;
    std::function<void(HandVolume&)> damage;
    std::string error;  // after the path
  };
  // 0xF8 gives 2^8 = 256-byte records. 5000 puts $MFT past cluster 256. Byte 510 is the fixup spot
  // of record 0's first sector. The pairs 0x21 0x02 0x00 0x10 give 2 clusters at cluster 0x1000,
  // far past the volume.
  const std::vector<Case> cases = {
      {"no NTFS boot sector", [](HandVolume& v) { v.bytes[3] = 'X'; },
       " 不是 NTFS 磁碟，或讀不到它的資訊（錯誤碼 0）"},
      {"records below 512 bytes", [](HandVolume& v) { v.bytes[0x40] = 0xF8; }, "磁碟資訊不合理"},
      {"table past the volume", [](HandVolume& v) { test::put64(v.bytes, 0x30, 5000); }, "磁碟資訊不合理"},
      {"torn record 0", [](HandVolume& v) { v.bytes[4 * 4096 + 510] ^= 1; },
       "$MFT 紀錄 0：torn record (fixup mismatch)"},
      {"record 0 is no FILE record", [](HandVolume& v) { v.bytes[4 * 4096] = 'B'; },
       "$MFT 紀錄 0：not a FILE record"},
      {"a run past the volume",
       [](HandVolume& v) {
         v.put_record(
             3,
             RecordBuilder(1024, 1, 0).nonresident(0x80, 2, {0x21, 0x02, 0x00, 0x10, 0x00}, 0, 0).finish());
       },
       "$MFT 的位置資料超出磁碟範圍"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandVolume v;
    c.damage(v);
    const std::string path = v.write(tmp, "bad.img");
    auto vol = mft_open(path);
    ASSERT_FALSE(vol);
    // A leading space marks a message that follows the image path.
    EXPECT_EQ(vol.error(), c.error.starts_with(" ") ? path + c.error : c.error);
  }
  {
    // A torn extension record is skipped: the table is what record 0 describes.
    HandVolume v;
    // Byte 1022 of record 3 is the tail of its second sector, so its fixup fails.
    v.bytes[4 * 4096 + 3 * 1024 + 1022] ^= 1;
    auto vol = mft_open(v.write(tmp, "ext.img"));
    ASSERT_TRUE(vol) << vol.error();
    EXPECT_EQ(vol->runs, (std::vector<DataRun>{{RunKind::Allocated, 4, 2}}));
  }
}

}  // namespace
}  // namespace kv
