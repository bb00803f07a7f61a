/*
 * Saves a fixed two-file tree with save_scan_index into a fresh temp folder, then reads it back
 * with read_index and checks the returned header, the stored names and the one log line. Each test
 * saves through the save helper, which captures stderr around the call. Saves in one test share
 * the same data folder, so a second save finds the first one's index. TearDown removes the whole
 * temp base.
 */
#include "core/model/save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::dir;
using test::file;
using ::testing::MatchesRegex;

class SaveScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-save-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so the string's own buffer is passed and
    // copied into base only after the call succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    data = base / "data";
    scan = scan_shared_new("/home/me", 0);
    // The tree holds docs/a.txt (3000 bytes) and b.bin (500 bytes): 2 files, 1 folder below the
    // root, 3500 bytes and 4 nodes counting the root, as the first test expects.
    scan->tree = test::build_tree(dir("/home/me", {dir("docs", {file("a.txt", 3000)}), file("b.bin", 500)}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // Both arguments default to nullopt, so a plain save() writes a header with no journal position
  // and no previous scan.
  std::optional<Header> save(std::optional<std::pair<uint64_t, int64_t>> usn = std::nullopt,
                             std::optional<std::pair<uint64_t, uint64_t>> prev = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto h = save_scan_index(*scan, data, usn, prev);
    // Capturing only around this one call leaves log holding just the lines this save wrote.
    log = ::testing::internal::GetCapturedStderr();
    return h;
  }

  fs::path base, data;
  std::shared_ptr<ScanShared> scan;
  std::string log;
};

TEST_F(SaveScan, FirstSaveWritesTheSummaryAndLogsIt) {
  // Wall-clock seconds taken before the save; scannedAt must fall between this value and 60
  // seconds later.
  auto before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto h = save();
  ASSERT_TRUE(h) << log;
  EXPECT_EQ(h->root, "/home/me");
  EXPECT_GE(h->scannedAt, before);
  EXPECT_LE(h->scannedAt, before + 60);
  EXPECT_EQ(h->files, 2u);
  EXPECT_EQ(h->dirs, 1u);
  EXPECT_EQ(h->bytes, 3500u);
  EXPECT_EQ(h->nodes, 4u);
  EXPECT_FALSE(h->usn);
  EXPECT_EQ(h->fileBytes, 0u);
  EXPECT_EQ(h->reclaimable, std::optional<uint64_t>(0));  // no rule matched: 0, not absent
  EXPECT_FALSE(h->honest);
  EXPECT_FALSE(h->prev);

  const fs::path file_path = index_file_path(data / "index", "/home/me");
  auto r = read_index(data / "index", "/home/me");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header, *h);
  EXPECT_EQ(r->tree.names, scan->tree.names);
  // The line shows elapsed milliseconds, the file path from index_file_path, the size in MB with
  // one decimal, the save time, and how long the tree lock was held.
  EXPECT_THAT(log, MatchesRegex(" *[0-9]+ ms \\[index\\] saved " + file_path.string() +
                                " \\([0-9]+\\.[0-9] MB\\) in [0-9]+ ms, tree lock held [0-9]+ ms\n"));
}

TEST_F(SaveScan, LaterSaveCarriesThePreviousScanAndJournalPosition) {
  auto first = save();
  ASSERT_TRUE(first);
  // The second save passes journal pair {42, -7} and the first scan's time and byte total; the
  // negative second half must round-trip through the signed field.
  auto second = save(std::pair<uint64_t, int64_t>{42, -7}, std::pair{first->scannedAt, first->bytes});
  ASSERT_TRUE(second);
  auto r = read_index(data / "index", "/home/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.prev, (std::optional<std::pair<uint64_t, uint64_t>>{{first->scannedAt, 3500}}));
  EXPECT_EQ(r->header.usn, (std::optional<std::pair<uint64_t, int64_t>>{{42, -7}}));
  // index_stamp of the second header matches the file now on disk, so setting reclaimable to 10
  // against that stamp succeeds.
  EXPECT_TRUE(index_set_reclaimable(data / "index", "/home/me", 10, index_stamp(*second)));
}

TEST_F(SaveScan, UnwritableIndexFolderIsLoggedAndAnsweredFalse) {
  // A regular file sits where the data folder must be created, so making the index folder below it
  // fails with an OS error.
  std::ofstream(base / "data") << "a file where the data folder should be";
  auto h = save();
  EXPECT_FALSE(h);
  // The trend history lives in the same folder and fails with it; the scan still ends.
  EXPECT_THAT(log, MatchesRegex(" *[0-9]+ ms \\[trend\\] save failed: [^\n]+\n"
                                " *[0-9]+ ms \\[index\\] save failed: .*\\(os error [0-9]+\\)\n"));
}

}  // namespace
}  // namespace kv
