/*
 * Tests the duplicate-file search. dupes_size_groups picks candidate files from a scanned Tree,
 * starting at a node and filtered by minimum size and extension, and groups them by size.
 * dupes_find then narrows each group with a partial hash and, for files above 128 KiB, a
 * whole-content hash, and reports through DupesProgress. Both kinds of hash are looked up in and
 * stored to a HashCache, so a second run over the same files reads nothing. The cases cover
 * staging, hard links, cancellation, files changed since the scan, and the exact partial-hash
 * bytes.
 */
#include "core/dupes/dupes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/dupes/hashcache.h"
#include "fixtures/random_bytes.h"
#include "fixtures/scanned_tree.h"
#include "fixtures/small_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Results of one find_all run: the groups plus the counters DupesProgress held at the end.
struct Found {
  std::vector<DupeGroup> groups;
  uint64_t read = 0, hits = 0, total = 0;
  uint8_t stage = 0;
};

// Runs both steps with a fresh DupesProgress each call. Only the cache carries over between calls,
// which is what the rerun tests depend on.
Found find_all(test::Scanned& s, HashCache& cache, uint64_t min_size = 0, std::vector<std::string> exts = {},
               uint32_t start = 0) {
  DupesProgress p;
  Found r;
  r.groups = dupes_find(dupes_size_groups(s.tree(), start, min_size, exts), cache, p);
  r.read = p.read_bytes;
  r.hits = p.cache_hits;
  r.total = p.total_bytes;
  r.stage = p.stage;
  return r;
}

std::set<std::string> names_of(test::Scanned& s, const DupeGroup& g) {
  std::set<std::string> out;
  for (uint32_t id : g.ids) out.insert(node_name(s.tree(), id));
  return out;
}

TEST(DupesFind, SmallFilesAreJudgedInStageOneLargeOnesInStageTwo) {
  test::TempDir dir;
  const std::string a = test::random_bytes(131072, 1);
  std::string b = a;
  // Same size as a but a different last byte, so s3 falls out in stage 1, where files up to 128
  // KiB are hashed whole.
  b.back() ^= 1;
  test::write_text(dir.path() / "s1", a);
  test::write_text(dir.path() / "s2", a);
  test::write_text(dir.path() / "s3", b);
  // Equal first and last 64 KiB, other middle: one stage-1 group, two stage-2 singles.
  std::string big = test::random_bytes(300000, 2);
  std::string big2 = big;
  // The flipped byte lies outside both 64 KiB ends, so the partial hashes match and only the
  // stage-2 content hash can tell m1 from m2.
  big2[150000] ^= 1;
  test::write_text(dir.path() / "m1", big);
  test::write_text(dir.path() / "m2", big2);
  // Zero-length files form no group and add no bytes to the read or total counts checked below.
  test::write_file(dir.path() / "zero1", 0);
  test::write_file(dir.path() / "zero2", 0);
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  Found r = find_all(s, cache);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(names_of(s, r.groups[0]), (std::set<std::string>{"s1", "s2"}));
  // Waste is size times one fewer than the copy count: 131072 × (2 − 1).
  EXPECT_EQ(r.groups[0].wasted, 131072u);
  EXPECT_EQ(r.stage, 3);
  // Stage 1 reads 3 x 128 KiB and 2 x 128 KiB; stage 2 reads both large files whole, no small one.
  EXPECT_EQ(r.read, 5u * 131072 + 2 * 300000);
  EXPECT_EQ(r.total, 5u * 131072 + 2 * 300000);
}

TEST(DupesFind, HardLinksCountOnceAndTheRerunReadsNothing) {
  test::TempDir dir;
  const std::string data = test::random_bytes(200000, 3);
  test::write_text(dir.path() / "a/orig", data);
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  fs::create_hard_link(dir.path() / "a/orig", dir.path() / "b/link1");
  fs::create_hard_link(dir.path() / "a/orig", dir.path() / "c/link2");
  test::write_text(dir.path() / "d/copy", data);
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  Found first = find_all(s, cache);
  ASSERT_EQ(first.groups.size(), 1u);
  EXPECT_EQ(first.groups[0].ids.size(), 2u);
  EXPECT_EQ(first.groups[0].wasted, 200000u);
  EXPECT_EQ(names_of(s, first.groups[0]).count("copy"), 1u);

  // The second run uses the same cache. Every hash must be a hit, so no byte is read and the group
  // has the same ids in the same order. The file is above 128 KiB, which is why content hashes are
  // counted as hits as well.
  Found second = find_all(s, cache);
  EXPECT_EQ(second.read, 0u);
  EXPECT_EQ(second.hits, 4u + 2u);  // four partial hashes, two content hashes
  ASSERT_EQ(second.groups.size(), 1u);
  EXPECT_EQ(second.groups[0].ids, first.groups[0].ids);
}

TEST(DupesFind, ExtensionsMatchByLowerCaseTextAfterTheLastDot) {
  test::TempDir dir;
  for (const char* n : {"A.TXT", "b.txt", "notes.txt.bak", "Makefile", "name."})
    test::write_text(dir.path() / n, "same");
  auto s = test::scan_folder(dir.path());
  auto picked = [&](std::vector<std::string> exts) {
    std::set<std::string> out;
    for (const auto& g : dupes_size_groups(s.tree(), 0, 0, exts))
      for (const auto& f : g) out.insert(node_name(s.tree(), f.id));
    return out;
  };
  // notes.txt.bak ends in "bak" after its last dot, so only the two names ending in txt, in any
  // case, match.
  EXPECT_EQ(picked({"txt"}), (std::set<std::string>{"A.TXT", "b.txt"}));
  // An empty extension matches a name with no dot (Makefile) and a name ending in a dot.
  EXPECT_EQ(picked({"txt", ""}), (std::set<std::string>{"A.TXT", "b.txt", "Makefile", "name."}));
  // An empty list filters nothing: all five four-byte files are candidates.
  EXPECT_EQ(picked({}).size(), 5u);
}

TEST(DupesFind, StartAtAFileOrNoInputEndsAtStageThree) {
  test::TempDir dir;
  test::write_text(dir.path() / "x", "same");
  test::write_text(dir.path() / "y", "same");
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  // Starting at a file yields no candidates and a zero total, yet the stage still reaches 3.
  Found at_file = find_all(s, cache, 0, {}, s.id(dir.path() / "x"));
  EXPECT_TRUE(at_file.groups.empty());
  EXPECT_EQ(at_file.stage, 3);
  EXPECT_EQ(at_file.total, 0u);
  DupesProgress p;
  EXPECT_TRUE(dupes_find({}, cache, p).empty());
  EXPECT_EQ(p.stage, 3);
}

// Four 100-byte copies and two 300-byte copies both waste 300 bytes. The tie puts the 300-byte
// group first.
TEST(DupesFind, EqualWasteKeepsTheLargerFileFirst) {
  test::TempDir dir;
  for (int i = 0; i < 4; ++i) test::write_file(dir.path() / ("h" + std::to_string(i)), 100, 'h');
  for (int i = 0; i < 2; ++i) test::write_file(dir.path() / ("t" + std::to_string(i)), 300, 't');
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  Found r = find_all(s, cache);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].size, 300u);
  EXPECT_EQ(r.groups[1].size, 100u);
  EXPECT_EQ(r.groups[0].wasted, r.groups[1].wasted);
}

TEST(DupesFind, CancelEndsAtStageThreeWithFinishedGroups) {
  test::TempDir dir;
  test::write_text(dir.path() / "p/a", "small-same");
  test::write_text(dir.path() / "p/b", "small-same");
  const std::string big = test::random_bytes(4 << 20, 4);
  test::write_text(dir.path() / "q/a", big);
  test::write_text(dir.path() / "q/b", big);
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  auto groups = dupes_size_groups(s.tree(), 0, 0, {});
  DupesProgress p;
  // With cancel set before the call, dupes_find reads no bytes and finishes nothing, but stage
  // still ends at 3.
  p.cancel = true;  // every file of stage 1 drops out
  EXPECT_TRUE(dupes_find(groups, cache, p).empty());
  EXPECT_EQ(p.stage, 3);
  EXPECT_EQ(p.read_bytes, 0u);

  // Cancelled between the stages: small groups are finished, content hashes give up.
  std::vector<DupeGroup> found;
  DupesProgress q;
  // Busy-waits until stage 2 starts and then cancels. By that point stage 1 has settled the
  // 10-byte group, while the 4 MiB files still need content hashes.
  std::thread watcher([&] {
    while (q.stage.load() < 2) std::this_thread::yield();
    q.cancel = true;
  });
  found = dupes_find(groups, cache, q);
  watcher.join();
  EXPECT_EQ(q.stage, 3);
  // The result holds at least the small group. It wastes the least, so it sorts last.
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found.back().size, 10u);
}

TEST(DupesFind, FifoIsDroppedWithoutBlocking) {
  test::TempDir dir;
  test::write_text(dir.path() / "a", "same");
  test::write_text(dir.path() / "b", "same");
  auto s = test::scan_folder(dir.path());
  // The scan saw a file; a FIFO stands there now.
  fs::remove(dir.path() / "b");
  // Replaces the scanned regular file with a FIFO. Opening it for hashing must not block the
  // search. The file is dropped, which leaves a without a partner.
  ASSERT_EQ(::mkfifo((dir.path() / "b").c_str(), 0644), 0);
  HashCache cache;
  EXPECT_TRUE(find_all(s, cache).groups.empty());
}

TEST(DupesFind, CaseDifferentNamesAndGrownFilesAreNotGrouped) {
  test::TempDir dir;
  const std::string data = test::random_bytes(1000, 5);
  test::write_text(dir.path() / "A.bin", data);
  test::write_text(dir.path() / "a.bin", test::random_bytes(1000, 6));
  // Same size and same time but different bytes under names that differ only in case. Neither a
  // first run nor a run with a filled cache may group them.
  fs::last_write_time(dir.path() / "a.bin", fs::last_write_time(dir.path() / "A.bin"));
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  EXPECT_TRUE(find_all(s, cache).groups.empty());
  EXPECT_TRUE(find_all(s, cache).groups.empty());  // with the cache filled too

  test::TempDir dir2;
  test::write_text(dir2.path() / "x", data);
  test::write_text(dir2.path() / "y", data);
  auto s2 = test::scan_folder(dir2.path());
  { std::ofstream(dir2.path() / "y", std::ios::app) << "more"; }
  HashCache empty;
  EXPECT_TRUE(find_all(s2, empty).groups.empty());
}

TEST(DupesFind, NonUtf8PathsAreHashedButNeverCached) {
  test::TempDir dir;
  test::write_text(dir.path() / "caf\xe9-1", "same bytes");
  test::write_text(dir.path() / "caf\xe9-2", "same bytes");
  auto s = test::scan_folder(dir.path());
  HashCache cache;
  Found r = find_all(s, cache);
  EXPECT_EQ(r.groups.size(), 1u);
  // The \xe9 byte makes these names invalid UTF-8. They are hashed and grouped, but no cache entry
  // is made for them.
  EXPECT_TRUE(cache.map.empty());
}

// The partial hash is BLAKE3 of the size, the first 64 KiB and, above 128 KiB, the last 64 KiB.
TEST(DupesPartialHash, MatchesB3sumOfTheBytesBuiltApart) {
  if (test::run_command("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  test::TempDir dir;
  for (uint64_t size : {1ull, 65535ull, 65536ull, 65537ull, 131072ull, 131073ull, 300000ull}) {
    const std::string data = test::random_bytes(size, static_cast<uint32_t>(size));
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    test::write_text(file, data);
    std::string expect;
    // The size comes first as eight little-endian bytes, followed by the whole data up to 128 KiB,
    // or else the first and last 64 KiB.
    for (int i = 0; i < 8; ++i) expect.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    if (size <= 131072) {
      expect += data;
    } else {
      expect += data.substr(0, 65536);
      expect += data.substr(size - 65536);
    }
    test::write_text(dir.path() / "expect", expect);
    std::string want =
        test::run_command("b3sum --no-names " + test::shell_quote((dir.path() / "expect").string()));
    // Keeps the 64 hex digits of the 32-byte hash and drops the trailing newline.
    want = want.substr(0, 64);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    DupesProgress p;
    auto h = dupes_partial_hash(file.string(), size, static_cast<uint32_t>(st.st_mtime), p);
    ASSERT_TRUE(h) << size;
    std::string got;
    for (uint8_t b : h->hash) got += fmt::format("{:02x}", b);
    EXPECT_EQ(got, want) << size;
    // For example, 300000 bytes count as 131072 read (two 64 KiB ends), while 65537 bytes are read
    // whole.
    EXPECT_EQ(p.read_bytes, size <= 131072 ? size : 131072u) << size;
  }
}

TEST(DupesCachedPartialHash, StoresOnAMissAndCountsHits) {
  test::TempDir dir;
  test::write_text(dir.path() / "f", "content");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  const auto mtime = static_cast<uint32_t>(st.st_mtime);
  LockedHashCache cache;
  DupesProgress p;
  // The first call misses and reads all 7 bytes. The second call is answered from the cache,
  // adding a hit and no reads.
  auto first = cached_partial_hash((dir.path() / "f").string(), 7, mtime, cache, p);
  auto second = cached_partial_hash((dir.path() / "f").string(), 7, mtime, cache, p);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(p.cache_hits, 1u);
  EXPECT_EQ(p.read_bytes, 7u);
  // A missing file gives no hash and adds nothing to the cache, which still holds one entry.
  EXPECT_FALSE(cached_partial_hash((dir.path() / "gone").string(), 7, mtime, cache, p));
  EXPECT_EQ(cache.cache.map.size(), 1u);
}

TEST(DupesSizeGroups, RemovedFoldersAndLinksAreNoCandidates) {
  using namespace test;
  // In-memory tree: one removed folder holding a, one file flagged as a reparse point, and two
  // plain 50-byte files.
  Tree t = build_tree(dir("/r", {dir("gone", {file("a", 50)}), file("b", 50), file("c", 50), file("l", 50)}));
  mark_removed(t, id_named(t, "gone"));
  t.nodes[id_named(t, "l")].flags |= FLAG_REPARSE;
  auto groups = dupes_size_groups(t, 0, 0, {});
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].size(), 2u);
  // Depth first from the last child: c is walked before b.
  EXPECT_EQ(groups[0][0].id, id_named(t, "c"));
  EXPECT_EQ(groups[0][1].id, id_named(t, "b"));
}

}  // namespace
}  // namespace kv
