/*
 * Tests the duplicate-folder search. Each search scans a real temporary folder, takes candidate
 * folders of at least DUPFOLDERS_MIN_SIZE with dupfolders_candidates, confirms them by contents
 * with dupfolders_content_hash, and lets dupfolders_finish drop removed folders and repeats nested
 * inside a group. The fixtures build folders from seeded random bytes, so copies made with the
 * same seed match byte for byte. The cases cover renamed copies, name case, content that differs
 * only in the middle of a file, nesting, files gone since the scan and cancellation.
 */
#include "core/dupes/dupfolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "core/model/categories.h"
#include "fixtures/scanned_tree.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// mt19937 with a fixed seed gives the same bytes on every call, so the same seed makes identical
// files.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A folder of about 5 MiB: a few files and one sub-folder.
void fill_copy(const fs::path& dir, uint32_t seed = 1) {
  test::write_text(dir / "a.bin", noise(2 << 20, seed));
  test::write_text(dir / "sub/b.bin", noise(3 << 20, seed + 1));
  test::write_text(dir / "sub/note.txt", "hello");
}

// Keeps the scan next to the groups, so the tree their ids refer to stays alive while they are
// read.
struct Search {
  test::Scanned scan;
  std::vector<DupFolderGroup> groups;
  DupesProgress progress;
};

std::unique_ptr<Search> search(const fs::path& root, bool cancel = false) {
  auto s = std::make_unique<Search>();
  s->scan = test::scan_folder(root);
  const Tree& t = s->scan.tree();
  auto candidates = dupfolders_candidates(t, 0, folder_class_map(t, 0), DUPFOLDERS_MIN_SIZE);
  LockedHashCache cache;
  s->progress.cancel = cancel;
  s->groups = dupfolders_finish(t, dupfolders_content_hash(std::move(candidates), cache, s->progress));
  return s;
}

// Each group as the folders' paths below the root, in result order.
std::vector<std::vector<std::string>> named(Search& s) {
  std::vector<std::vector<std::string>> out;
  // Strips the root's name and the following slash from each node path.
  const size_t skip = node_name(s.scan.tree(), 0).size() + 1;
  for (const auto& g : s.groups) {
    out.emplace_back();
    for (uint32_t id : g.ids) out.back().push_back(node_path(s.scan.tree(), id).substr(skip));
  }
  return out;
}

using Groups = std::vector<std::vector<std::string>>;

TEST(DupFolders, CopiesUnderOtherNamesFormOneGroup) {
  test::TempDir dir;
  fill_copy(dir.path() / "photos");
  fill_copy(dir.path() / "backup/photos-old");
  test::write_text(dir.path() / "small1/x", "tiny");  // under 1 MiB: never a candidate
  test::write_text(dir.path() / "small2/x", "tiny");
  fs::create_directories(dir.path() / "e1/empty");
  fs::create_directories(dir.path() / "e2/empty");
  auto s = search(dir.path());
  // The sub-folders repeat too, from inside the group, and are dropped.
  EXPECT_EQ(named(*s), (Groups{{"backup/photos-old", "photos"}}));
  // 2 MiB + 3 MiB + the five bytes of "hello".
  EXPECT_EQ(s->groups[0].size, (5u << 20) + 5);
  // Folder sizes first, then the large files of each group that is confirmed by whole contents.
  EXPECT_EQ(s->progress.total_bytes,
            2 * ((5u << 20) + 5) + 2 * ((3u << 20) + 5) + 2 * (5u << 20) + 2 * (3u << 20));
  EXPECT_EQ(s->progress.done_bytes, s->progress.total_bytes);

  fill_copy(dir.path() / "third");
  auto three = search(dir.path());
  ASSERT_EQ(three->groups.size(), 1u);
  EXPECT_EQ(three->groups[0].ids.size(), 3u);
  // A third copy adds an id, and the folder size stays (5 MiB + 5).
  EXPECT_EQ(three->groups[0].size * 2, 2u * ((5u << 20) + 5));
}

TEST(DupFolders, ShapeFoldsAsciiCaseOnlyAndCountsEmptyFolders) {
  test::TempDir dir;
  fill_copy(dir.path() / "a");
  fill_copy(dir.path() / "b");
  // Renaming sub to SUB still groups a with b, since ASCII case is folded.
  fs::rename(dir.path() / "b/sub", dir.path() / "b/SUB");
  auto s = search(dir.path());
  EXPECT_EQ(named(*s), (Groups{{"a", "b"}}));

  test::TempDir dir2;
  test::write_text(dir2.path() / "a/\xC3\x84.bin", noise(2 << 20, 7));  // Ä
  test::write_text(dir2.path() / "b/\xC3\xA4.bin", noise(2 << 20, 7));  // ä
  fill_copy(dir2.path() / "c");
  fill_copy(dir2.path() / "d");
  fs::create_directories(dir2.path() / "d/extra");
  // Ä and ä are not folded to one name, so a and b differ. The empty d/extra folder counts too, so
  // c and d differ and only their sub folders match.
  EXPECT_EQ(named(*search(dir2.path())), (Groups{{"c/sub", "d/sub"}}));
}

TEST(DupFolders, ContentDecidesEvenInTheMiddleOfLargeFilesAndInLockedFolders) {
  test::TempDir dir;
  fill_copy(dir.path() / "a");
  fill_copy(dir.path() / "b");
  // Same size and the same 64 KiB at both ends; one byte in the middle differs.
  std::string mid = noise(2 << 20, 1);
  // The flipped byte lies at 1 MiB, far from both 64 KiB ends, so only a whole-content read
  // separates the two a.bin files.
  mid[1 << 20] ^= 1;
  test::write_text(dir.path() / "b/a.bin", mid);
  EXPECT_EQ(named(*search(dir.path())), (Groups{{"a/sub", "b/sub"}}));

  test::TempDir dir2;
  fill_copy(dir2.path() / "p");
  fill_copy(dir2.path() / "q");
  test::write_text(dir2.path() / "p/node_modules/m.js", "aaaa");
  test::write_text(dir2.path() / "q/node_modules/m.js", "bbbb");
  // The node_modules files differ, so p and q do not match and only their sub folders do. Once the
  // bytes agree, p and q form a group.
  EXPECT_EQ(named(*search(dir2.path())), (Groups{{"p/sub", "q/sub"}}));
  test::write_text(dir2.path() / "q/node_modules/m.js", "aaaa");
  EXPECT_EQ(named(*search(dir2.path())), (Groups{{"p", "q"}}));
}

TEST(DupFolders, NestedRepeatsAreDroppedUnlessAThirdCopyStandsApart) {
  test::TempDir dir;
  fill_copy(dir.path() / "A/x");
  fill_copy(dir.path() / "B/x");
  EXPECT_EQ(named(*search(dir.path())), (Groups{{"A", "B"}}));

  fill_copy(dir.path() / "C/y");
  // The x folders now have a third copy, C/y, which is not nested in a repeated folder, so their
  // group is kept and comes first, ahead of A and B.
  EXPECT_EQ(named(*search(dir.path())), (Groups{{"A/x", "B/x", "C/y"}, {"A", "B"}}));
}

TEST(DupFolders, AFileGoneSinceTheScanDropsOnlyItsFolder) {
  test::TempDir dir;
  for (const char* n : {"a", "b", "c"}) fill_copy(dir.path() / n);
  auto scan = test::scan_folder(dir.path());
  // The file is removed after the scan, so c fails its content check while a and b still form a
  // group.
  fs::remove(dir.path() / "c/sub/note.txt");
  const Tree& t = scan.tree();
  auto candidates = dupfolders_candidates(t, 0, folder_class_map(t, 0), DUPFOLDERS_MIN_SIZE);
  LockedHashCache cache;
  DupesProgress p;
  auto groups = dupfolders_finish(t, dupfolders_content_hash(std::move(candidates), cache, p));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ids.size(), 2u);

  // Cancelled before the first group: nothing, but the total is set.
  DupesProgress cancelled;
  cancelled.cancel = true;
  auto none = dupfolders_content_hash(
      dupfolders_candidates(t, 0, folder_class_map(t, 0), DUPFOLDERS_MIN_SIZE), cache, cancelled);
  EXPECT_TRUE(none.empty());
  // Cancelled before any group: the result is empty, but the byte total was already set from the
  // candidates.
  EXPECT_GT(cancelled.total_bytes, 0u);
}

TEST(DupFolders, RemovedFoldersLeaveTheirGroups) {
  test::TempDir dir;
  fill_copy(dir.path() / "a");
  fill_copy(dir.path() / "b");
  auto s = search(dir.path());
  ASSERT_EQ(s->groups.size(), 1u);
  Tree& t = s->scan.tree();
  // With one of its two folders removed, the group has a single live copy and finish drops it.
  t.nodes[s->groups[0].ids[1]].kind = KIND_REMOVED;
  EXPECT_TRUE(dupfolders_finish(t, s->groups).empty());
  // The root and a file as the start give nothing.
  EXPECT_TRUE(dupfolders_candidates(t, s->scan.id(dir.path() / "a/a.bin"), {}, 0).empty());
}

TEST(DupFolders, WalkJoinsLowerCasedLevelsWithSlash) {
  test::TempDir dir;
  // The backslash is part of the file name, not a separator.
  test::write_text(dir.path() / "F/Sub/Name\\x.TXT", "1");
  test::write_text(dir.path() / "F/b", "2");
  auto scan = test::scan_folder(dir.path());
  auto files = dupfolders_walk(scan.tree(), scan.id(dir.path() / "F"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "b");
  // Each level is lower-cased and joined with '/'. The backslash inside the name stays as it is.
  EXPECT_EQ(files[1].first, "sub/name\\x.txt");
}

}  // namespace
}  // namespace kv
