#include "core/scan/mfttree.h"

#include <map>

#include <gtest/gtest.h>

#include "core/model/categories.h"
#include "core/scan/walk.h"
#include "fixtures/ntfs_image.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

struct Seen {
  uint64_t size = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;
  uint32_t mtime = 0;
  uint16_t kind = 0;
  bool dir = false;
  bool reparse = false;
};

std::map<std::string, Seen> by_path(const Tree& t) {
  std::map<std::string, Seen> out;
  for (uint32_t id = 0; id < t.size(); ++id) {
    const Node& n = t.nodes[id];
    out[node_path(t, id)] = {
        n.size, n.files, n.dirs, n.mtime, n.kind, n.is_dir(), bool(n.flags & FLAG_REPARSE)};
  }
  return out;
}

Tree walk_tree(const std::string& root) {
  auto checked = scan_root_check(root);
  EXPECT_TRUE(checked) << checked.error();
  ScanOptions opt;
  walk_scan(checked->shared, checked->native_root, opt);
  std::lock_guard g(checked->shared->tree_lock);
  return std::move(checked->shared->tree);
}

class MftScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image = test::shared_ntfs_image(&why);
    if (!image) GTEST_SKIP() << why;
    mnt = test::NtfsMount::mount(image->image, &why);
    if (!mnt) GTEST_SKIP() << why;
  }
  std::optional<test::NtfsImage> image;
  std::optional<test::NtfsMount> mnt;
};

// The two routes differ only where the table and the mount tell different things: allocated sizes
// (ntfs-3g reports clusters for data kept inside the record, the table none) and symbolic links (the walk
// sees a link to a folder as a folder and gives a link its target's length; the table does not follow a
// link, so every link is a file whose size is its stored data), so neither is compared beyond the link
// being there as a link in both.
TEST_F(MftScan, GivesTheTreeTheWalkGives) {
  uint64_t calls = 0, last_total = 0;
  auto mft = mft_scan(mnt->path(), 3, 1, [&](uint64_t, uint64_t total) {
    ++calls;
    last_total = total;
  });
  ASSERT_TRUE(mft) << mft.error();
  const Tree& t = mft->first;
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.file_refs.size(), t.nodes.size());
  EXPECT_GT(calls, 1u);
  EXPECT_EQ(last_total, mft->second.bytes_read);
  const Tree walked = walk_tree(mnt->path());
  auto a = by_path(t), b = by_path(walked);
  ASSERT_GT(a.size(), 3000u);
  const std::string root = mnt->path();
  uint64_t link_bytes_mft = 0, link_bytes_walk = 0;
  for (const auto& [path, w] : b) {
    SCOPED_TRACE(path);
    auto it = a.find(path);
    ASSERT_NE(it, a.end()) << "missing from the table's tree";
    const Seen& m = it->second;
    EXPECT_EQ(m.reparse, w.reparse);
    if (w.reparse) {
      EXPECT_FALSE(m.dir);
      link_bytes_mft += m.size;
      link_bytes_walk += w.size;
      continue;
    }
    EXPECT_EQ(m.dir, w.dir);
    // The one link to a folder lies in the root: a file there, a folder to the walk.
    EXPECT_EQ(m.files, w.files + (path == root ? 1 : 0));
    EXPECT_EQ(m.dirs + (path == root ? 1 : 0), w.dirs);
    EXPECT_EQ(m.mtime, w.mtime);
    EXPECT_EQ(m.kind, w.kind);
    if (path != root) EXPECT_EQ(m.size, w.size);
  }
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a[root].size - link_bytes_mft, b[root].size - link_bytes_walk);
  // A hard-linked file counts fully in each folder that holds it.
  EXPECT_EQ(a[root + "/other/report-link.pdf"].size, 20000u);
  EXPECT_EQ(a[root + "/docs/report-copy.pdf"].size, 20000u);
  // The build output below a folder with Cargo.toml is developer cache; a plain "target" is not.
  EXPECT_EQ(a[root + "/proj/target/debug/app.o"].kind >> 12, CAT_DEVCACHE);
  EXPECT_NE(a[root + "/plain/target/notes.md"].kind >> 12, CAT_DEVCACHE);
  // No system file of the volume shows.
  EXPECT_FALSE(a.count(root + "/$MFT"));
  EXPECT_FALSE(a.count(root + "/$Extend"));
}

TEST_F(MftScan, FolderRootsAndTheirFailures) {
  auto docs = mft_scan(mnt->path() + "/DOCS", 0, 8, nullptr);
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(node_name(docs->first, 0), mnt->path() + "/DOCS");
  EXPECT_EQ(docs->first.nodes[0].files, 3u);  // the readme, the report and its second name
  auto missing = mft_scan(mnt->path() + "/nowhere", 0, 8, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "在 MFT 裡找不到 " + mnt->path() + "/nowhere");
}

TEST(MftScanRoute, NoNtfsVolumeNoRoute) {
  test::TempDir tmp;
  EXPECT_FALSE(ntfs_volume_readable(tmp.str()));
  auto r = mft_scan(tmp.str(), 0, 8, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("不是本機磁碟代號"), std::string::npos) << r.error();
  EXPECT_EQ(mft_scan("", 0, 8, nullptr).error(), "cannot make an empty path absolute");
}

// Tables made by hand: record 5 is the volume root, 16 and up are ours.
struct Tables {
  MftTables t;
  Tables() {
    t.records.resize(40);
    t.names.emplace_back();
    folder(5, 5, ".");
  }
  void entry(uint32_t rec, uint32_t parent, const std::string& name, uint8_t flags, uint64_t size = 0) {
    MftRecordEntry& e = t.records[rec];
    e.flags = flags;
    e.link = parent;
    e.size = size;
    e.name = {static_cast<uint32_t>(t.names[0].size()), 0, static_cast<uint16_t>(name.size())};
    t.names[0] += name;
  }
  void folder(uint32_t rec, uint32_t parent, const std::string& name) {
    entry(rec, parent, name, MFT_IN_USE | MFT_DIRECTORY);
  }
  void file(uint32_t rec, uint32_t parent, const std::string& name, uint64_t size) {
    entry(rec, parent, name, MFT_IN_USE | MFT_SIZES_KNOWN, size);
  }
};

TEST(MftBuild, ChildIndexAndBreadthFirstBuild) {
  Tables h;
  h.folder(16, 5, "a");
  h.folder(17, 16, "b");
  h.file(18, 17, "deep.txt", 30);
  h.file(19, 5, "top.bin", 7);
  h.file(20, 11, "under-extend", 1);  // below $Extend: never indexed
  h.file(21, 3, "under-system", 1);   // below a system record: never indexed
  h.folder(9, 5, "$Secure");          // a system record itself
  h.t.links.push_back({static_cast<uint32_t>(h.t.names[0].size()), 0, 4, 19, 16, 1, 0});
  h.t.names[0] += "link";
  const ChildIndex ix = mft_child_index(h.t);
  EXPECT_EQ(ix.offsets[6] - ix.offsets[5], 2u);
  EXPECT_EQ(ix.offsets[12] - ix.offsets[11], 0u);
  EXPECT_EQ(mft_find_root(h.t, ix, ""), 5u);
  EXPECT_EQ(mft_find_root(h.t, ix, "/A/b"), 17u) << "letter case may differ";
  EXPECT_EQ(mft_find_root(h.t, ix, "/a/none"), std::nullopt);
  auto tree = mft_build_tree(h.t, ix, 5, "/mnt/vol");
  ASSERT_TRUE(tree) << tree.error();
  tree_finalize(*tree);
  auto seen = by_path(*tree);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen["/mnt/vol"].size, 44u);  // the linked file counts twice
  EXPECT_EQ(seen["/mnt/vol"].files, 3u);
  EXPECT_EQ(seen["/mnt/vol"].dirs, 2u);
  EXPECT_EQ(seen["/mnt/vol/a/link"].size, 7u);
  EXPECT_EQ(tree->file_refs[0], 5u);
  // Breadth-first: the root's children first.
  EXPECT_EQ(node_name(*tree, 1), "a");
  EXPECT_EQ(node_name(*tree, 2), "top.bin");
}

TEST(MftBuild, ParentLinksThatLoopFailInsteadOfRunningForever) {
  Tables h;
  h.folder(16, 5, "a");
  h.folder(17, 16, "b");
  h.folder(18, 17, "c");
  // Record 16 also claims to sit inside its own grandchild.
  h.t.links.push_back({static_cast<uint32_t>(h.t.names[0].size()), 0, 5, 16, 18, 1, 0});
  h.t.names[0] += "again";
  const ChildIndex ix = mft_child_index(h.t);
  auto tree = mft_build_tree(h.t, ix, 5, "/mnt/vol");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "MFT 的資料夾連結有迴圈（紀錄 16）");
  // A loop that the root never reaches leaves the reachable part whole.
  Tables apart;
  apart.folder(16, 17, "x");
  apart.folder(17, 16, "y");
  apart.file(18, 5, "kept", 3);
  auto ok = mft_build_tree(apart.t, mft_child_index(apart.t), 5, "/mnt/vol");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
}

}  // namespace
}  // namespace kv
