/*
 * Checks the change-journal reader from raw bytes upward: decoding packed records with a time
 * window, looping reads over a fixture source until it runs dry, packing page-aligned journal
 * stretches, turning reason bits into text, and mapping decoded changes onto tree nodes through
 * the tree's file references. Each test builds its own input with the usn_record fixture, except
 * the last, which mounts the shared NTFS image and skips when it cannot.
 */
#include "core/scan/usn.h"

#include <gtest/gtest.h>

#include "core/model/build.h"
#include "core/scan/mfttree.h"
#include "fixtures/ntfs_image.h"
#include "fixtures/usn_records.h"

namespace kv {
namespace {

using test::usn_record;
using test::UsnSpec;

// Concatenates record buffers in order so several fixture records read as one journal stream.
std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Four records go in and three come out: the version-three record is skipped while the ones after
// it still decode, and a record with a bad name offset still yields a change, only with an empty
// name.
TEST(UsnParse, VersionTwoRecordsAndWhatIsSkipped) {
  const int64_t t = unix_to_filetime(1700000000);
  auto v3 = usn_record({1, 1, t, u"v3", 0x20, 3});
  auto short_name = usn_record({2, 2, t, u"bad"});
  std::memcpy(short_name.data() + 58, "\xF0\x00", 2);  // the name would start past the record
  auto lone = usn_record({4, 4, t, u"x\xD800y"});
  // The second argument to usn_record becomes the record's usn, checked as 8 below; the parent
  // comes out as 5 though the spec names none.
  const auto bytes =
      join({usn_record({0x0003000000000040ull, 0x100, t, u"新檔案.txt"}, 8), v3, short_name, lone});
  std::vector<UsnChange> out;
  parse_usn_records(bytes.data(), bytes.size(), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "新檔案.txt");
  EXPECT_EQ(out[0].file_ref, 0x0003000000000040ull);
  EXPECT_EQ(out[0].parent_ref, 5u);
  EXPECT_EQ(out[0].usn, 8);
  EXPECT_EQ(out[0].timestamp, t);
  EXPECT_EQ(out[0].reason, 0x100u);
  EXPECT_EQ(out[1].name, "") << "a name outside its record is empty";
  EXPECT_EQ(out[1].file_ref, 2u) << "the version 3 record before it did no harm";
  EXPECT_EQ(out[2].name, "x\xEF\xBF\xBDy");

  // A length below the fixed part, or past the buffer, ends the buffer; so does a cut record.
  for (uint32_t bad : {0u, 59u, 4000u}) {
    auto b = join({usn_record({9, 1, t}), usn_record({10, 1, t})});
    std::memcpy(b.data() + 72, &bad, 4);
    out.clear();
    parse_usn_records(b.data(), b.size(), out);
    // The bad length in the second record ends the parse, so the first record's change is all that
    // remains.
    EXPECT_EQ(out.size(), 1u) << bad;
  }
  // Each prefix of the stream is parsed with no expectation on the result; the loop only checks
  // that cut input returns.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
    out.clear();
    parse_usn_records(part.data(), part.size(), out);
  }
  // The window applies while decoding.
  out.clear();
  const auto mixed =
      join({usn_record({1, 1, t - 1}), usn_record({2, 1, t}), usn_record({3, 1, t, u"d", 0x10})});
  // With the window starting at t and its flag set, the record one tick earlier is dropped, and so
  // is the one whose attributes carry 0x10, which leaves only file_ref 2.
  parse_usn_records(mixed.data(), mixed.size(), out, UsnWindow{t, true});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].file_ref, 2u);
}

TEST(UsnRead, LoopFailureAndAStuckSource) {
  test::FixtureJournal j;
  for (uint64_t i = 0; i < 10; ++i) j.records.push_back(usn_record({100 + i, 1, 1000}));
  auto all = read_usn_since(j, 77, 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 10u);
  // Ten records arrive over five reads from the fixture source, the last read being the one that
  // returns nothing.
  EXPECT_EQ(j.reads, 5u) << "four full reads and the one that finds the end";

  test::FixtureJournal failing = j;
  failing.reads = 0;
  // A later read fails, and the whole call then fails instead of returning the records already
  // read; the message carries the OS error text.
  failing.fail_at = 2;
  auto failed = read_usn_since(failing, 77, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "讀取變更紀錄失敗：Input/output error (os error 5)");

  test::FixtureJournal stuck = j;
  stuck.reads = 0;
  // With stuck set the reader makes one read, keeps its three records and does not read again.
  stuck.stuck = true;
  auto once = read_usn_since(stuck, 77, 0);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 3u);
  EXPECT_EQ(stuck.reads, 1u);

  // A journal with no records is an empty success, not an error.
  test::FixtureJournal empty;
  auto none = read_usn_since(empty, 77, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A stretch of $J as it lies on disk: records packed within 4 KiB pages, each page's rest zero.
TEST(UsnRead, PackingTheJournalStream) {
  const auto a = usn_record({1, 1, 9}), b = usn_record({2, 1, 9}), c = usn_record({3, 1, 9});
  const auto d = usn_record({4, 1, 9});
  std::vector<uint8_t> raw(4096 + c.size() + 40, 0);  // the stretch ends inside d
  auto place = [&](size_t at, const std::vector<uint8_t>& r, size_t n) {
    std::copy(r.begin(), r.begin() + static_cast<ptrdiff_t>(n), raw.begin() + static_cast<ptrdiff_t>(at));
  };
  place(0, a, a.size());
  place(a.size(), b, b.size());
  place(4096, c, c.size());
  place(4096 + c.size(), d, 40);
  std::vector<uint8_t> out(65536, 0);
  // Page one holds a and b and then zeros, and page two holds c and then the first 40 bytes of d;
  // the return pair is bytes consumed from raw and bytes written to out, so the zero tail is
  // skipped and the three whole records are packed back to back.
  auto [used, packed] = usn_pack_records(raw.data(), raw.size(), 1 << 20, out.data(), out.size());
  EXPECT_EQ(used, 4096 + c.size()) << "the cut record is read again next time";
  std::vector<UsnChange> got;
  parse_usn_records(out.data(), packed, got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].file_ref, 3u);
  // A stretch of zeros is stepped over.
  std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(usn_pack_records(zeros.data(), zeros.size(), 0, out.data(), out.size()),
            (std::pair<size_t, size_t>{4096, 0}));
}

TEST(UsnReasons, Texts) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x100, "新增"},
      {0x1, "內容改變"},
      {0x2, "內容改變"},
      {0x4, "內容改變"},
      {0x1000, "改名或搬動"},
      {0x2000, "改名或搬動"},
      {0x102, "新增、內容改變"},
      {0x3103, "新增、內容改變、改名或搬動"},
      {0x800, "有變動"},
      {0x8000, "有變動"},
      {0, "有變動"},
  };
  // Each known bit maps to a phrase, and the phrases are joined in a fixed order (creation,
  // content, rename) whatever the bits' order; bits with no phrase, or no bits at all, fall back
  // to one generic text.
  for (const auto& [bits, text] : cases) EXPECT_EQ(usn_reason_text(bits), text) << bits;
}

// Nodes 1..3 are files whose table records are 40, 41 and 42 with sequence number 3.
Tree mapped_tree() {
  Tree t;
  Node root;
  // The low bits of a node's flags hold its name length, here 4 for "/vol".
  root.flags = FLAG_DIR | 4;
  t.nodes.push_back(root);
  t.names = "/vol";
  DirBatch b;
  batch_push_entry(b, std::string_view("small"), 0, 10, 0, 0, false);
  batch_push_entry(b, std::string_view("big"), 0, 1000, 0, 0, false);
  batch_push_entry(b, std::string_view("gone"), 0, 500, 0, 0, false);
  // merge_batch appends the three files as nodes 1 to 3 in push order; file_refs must stay aligned
  // with node ids, with index 0 being the root's record 5.
  merge_batch(t, 0, b, true);
  t.file_refs = {mft_file_reference(5, 1), mft_file_reference(40, 3), mft_file_reference(41, 3),
                 mft_file_reference(42, 3)};
  // With node 3 marked removed, changes to record 42 can give no row.
  t.nodes[3].kind = KIND_REMOVED;
  return t;
}

TEST(UsnMap, ChangesOntoTheTree) {
  const Tree t = mapped_tree();
  const int64_t since = 5000;
  auto ref = [](uint64_t rec, uint16_t seq) { return mft_file_reference(rec, seq); };
  const std::vector<UsnChange> changes = {
      {"small", ref(40, 3), 5, 1, 6000, 0x1, 0x20},
      {"small", ref(40, 3), 5, 2, 6000, 0x100, 0x20},
      {"big", ref(41, 3), 5, 3, 6000, 0x2000, 0x20},
      {"old", ref(41, 3), 5, 4, 4999, 0x4, 0x20},     // before the window
      {"tmp", ref(90, 1), 5, 5, 6000, 0x100, 0x20},   // created ...
      {"tmp", ref(90, 1), 5, 6, 6000, 0x300, 0x20},   // ... and deleted: counts, no row
      {"gone", ref(42, 3), 5, 7, 6000, 0x1, 0x20},    // the user removed it after the scan
      {"reused", ref(40, 4), 5, 8, 6000, 0x1, 0x20},  // another file in record 40
      {"dir", ref(5, 1), 5, 9, 6000, 0x1, 0x10},      // folders never count
  };
  // records is 7: all nine changes minus the one before since and the folder. created is 3 because
  // every record with 0x100 set counts, including the 0x300 one, and that same record gives the
  // one deletion.
  UsnNodeChanges c = usn_recent_changes(t, changes, since);
  EXPECT_EQ(c.records, 7u);
  EXPECT_EQ(c.created, 3u);
  EXPECT_EQ(c.deleted, 1u);
  // Rows come only from references that match a live node with the same sequence: tmp is not in
  // the tree, gone is removed, and record 40 with sequence 4 is another file.
  ASSERT_EQ(c.rows.size(), 2u);
  // Rows are sorted by node size, so big (1000) comes before small (10); small's two reasons are
  // OR-ed into 0x101.
  EXPECT_EQ(c.rows[0], (std::pair<uint32_t, uint32_t>{2, 0x2000}));  // largest first
  EXPECT_EQ(c.rows[1], (std::pair<uint32_t, uint32_t>{1, 0x101}));  // the reused record did not add 0x1 again

  Tree walked = t;
  walked.file_refs.clear();
  // Without file references, as in a walked tree, nothing maps and nothing is counted at all.
  EXPECT_TRUE(usn_recent_changes(walked, changes, since).rows.empty());
  EXPECT_EQ(usn_recent_changes(walked, changes, since).records, 0u);
}

TEST(UsnVolume, AVolumeWithoutAJournal) {
  std::string why;
  auto image = test::shared_ntfs_image(&why);
  if (!image) GTEST_SKIP() << why;
  auto mnt = test::NtfsMount::mount(image->image, &why);
  if (!mnt) GTEST_SKIP() << why;
  auto j = open_ntfs_journal(mnt->path() + "/docs");
  ASSERT_FALSE(j);
  // The journal is opened through a folder, but the error names the mount root, since the journal
  // belongs to the whole volume.
  EXPECT_EQ(j.error(), "無法讀取 " + mnt->path() + " 的變更紀錄：這個磁碟沒有啟用變更紀錄");
}

}  // namespace
}  // namespace kv
