/*
 * Exercises the scan model in the order it runs. batch_push_entry turns one listed entry into a
 * Node in a DirBatch. merge_batch appends a batch under a parent in the Tree and rolls totals up
 * every ancestor. tree_finalize orders children and gives folders a category, and
 * install_scan_tree hands a finished tree to the shared scan state.
 */
#include "core/model/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/model/categories.h"
#include "core/model/scanrec.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The low 12 bits of kind hold the interned extension id; ids past the registry's name list come
// back as "?".
std::string ext_name(uint16_t kind) {
  auto names = extension_names();
  uint16_t id = kind & 0x0FFF;
  return id < names.size() ? names[id] : "?";
}

TEST(BatchPushEntry, FilesGetExtensionAndCategory) {
  struct Case {
    std::string name;
    uint32_t attrs;
    bool dev_cache;
    std::string ext;
    uint8_t cat;
  } cases[] = {
      {"archive.TAR", 0, false, "tar", CAT_ARCHIVE},
      {"clip.mp4", 0, true, "mp4", CAT_DEVCACHE},       // dev cache wins, id kept
      {"x.abcdefghijklmnop", 0, false, "", CAT_OTHER},  // 16 bytes after the dot
      {"x.abcdefghijklmno", 0, false, "abcdefghijklmno", extension_category("abcdefghijklmno")},
      {"trailing.", 0, false, "", CAT_OTHER},
      {"no-dot", 0, false, "", CAT_OTHER},
      {"caf\xc3\xa9.t\xc3\xa9", 0, false, "", CAT_OTHER},  // non-ASCII extension
      {"a.b.PNG", 0, false, "png", CAT_IMAGE},
      {"pagefile", ATTR_SYSTEM, false, "", CAT_SYSTEM},
      {"odd.zzqqy", ATTR_SYSTEM, false, "zzqqy", CAT_SYSTEM},
      {"movie.mp4", ATTR_SYSTEM, false, "mp4", CAT_VIDEO},
  };
  // Extensions come from after the last dot, are lowered, must be ASCII and at most 15 bytes. The
  // system attribute gives CAT_SYSTEM only when the extension has no category of its own, as mp4
  // against zzqqy shows.
  for (const Case& c : cases) {
    DirBatch b;
    // Each file adds one to the batch's file count and its size and allocation to the byte totals,
    // with size 7, allocation 4096 and mtime 100 copied as given.
    batch_push_entry(b, c.name, c.attrs, 7, 4096, 100, c.dev_cache);
    ASSERT_EQ(b.nodes.size(), 1u);
    const Node& n = b.nodes[0];
    EXPECT_EQ(ext_name(n.kind), c.ext) << c.name;
    EXPECT_EQ(n.category(), c.cat) << c.name;
    EXPECT_EQ(n.size, 7u);
    EXPECT_EQ(n.alloc, 4096u);
    EXPECT_EQ(n.mtime, 100u);
    EXPECT_EQ(n.parent, NO_NODE);
    EXPECT_EQ(n.first_child, NO_NODE);
    EXPECT_FALSE(n.is_dir());
    EXPECT_EQ(bool(n.flags & FLAG_SYSTEM), bool(c.attrs & ATTR_SYSTEM)) << c.name;
    EXPECT_EQ(b.files, 1u);
    EXPECT_EQ(b.bytes, 7u);
    EXPECT_EQ(b.alloc, 4096u);
    EXPECT_TRUE(b.child_dirs.empty());
  }
  DirBatch g;
  // A leading dot still starts the extension, so a dotfile's whole name after it becomes the
  // extension.
  batch_push_entry(g, ".gitignore", ATTR_HIDDEN, 1, 1, 0, false);
  EXPECT_EQ(ext_name(g.nodes[0].kind), "gitignore");
}

TEST(BatchPushEntry, FoldersAreQueuedUnlessReparse) {
  DirBatch b;
  batch_push_entry(b, "Node_Modules", ATTR_DIR, 999, 999, 50, true);
  batch_push_entry(b, "linked", ATTR_DIR | ATTR_REPARSE, 0, 0, 70, false);
  batch_push_entry(b, "Plain", ATTR_DIR, 0, 0, 60, false);

  ASSERT_EQ(b.nodes.size(), 3u);
  const Node& cache = b.nodes[0];
  // The low flag bits hold the name length, so they are masked off before comparing.
  EXPECT_EQ(cache.flags & ~NAME_LEN_MASK, FLAG_DIR | FLAG_PENDING);
  EXPECT_EQ(cache.kind, 0x8000);
  EXPECT_EQ(cache.size, 0u);  // a folder's own sizes are ignored
  EXPECT_EQ(cache.mtime, 50u);
  const Node& link = b.nodes[1];
  EXPECT_EQ(link.flags & ~NAME_LEN_MASK, FLAG_DIR | FLAG_REPARSE);
  EXPECT_EQ(link.kind, 0);
  // The reparse folder counts as a folder and its mtime of 70 still raises max_mtime, but it is
  // never queued.
  EXPECT_EQ(b.dirs, 3u);
  EXPECT_EQ(b.files, 0u);
  EXPECT_EQ(b.max_mtime, 70u);

  // child_dirs holds node indexes 0 and 2, skipping the reparse entry at 1, each with a lowercased
  // copy of the name.
  ASSERT_EQ(b.child_dirs.size(), 2u);
  EXPECT_EQ(b.child_dirs[0].node, 0u);
  EXPECT_EQ(b.child_name(b.child_dirs[0]), "Node_Modules");
  EXPECT_EQ(b.child_dirs[0].lower_name, "node_modules");
  EXPECT_EQ(b.child_dirs[1].node, 2u);
  EXPECT_EQ(b.child_name(b.child_dirs[1]), "Plain");
  EXPECT_EQ(b.child_dirs[1].lower_name, "plain");
}

TEST(BatchPushEntry, NamesAreStoredUnchanged) {
  DirBatch b;
  std::string bad = "bad\xff\xfe-\xc3\x84";  // invalid UTF-8 around a valid letter
  batch_push_entry(b, bad, ATTR_DIR, 0, 0, 0, false);
  std::string longname(1500, 'n');
  batch_push_entry(b, longname, 0, 1, 1, 0, false);

  // Raw bytes go into the names buffer back to back. Only lower_name is repaired: each invalid
  // byte becomes U+FFFD and the valid Ä lowers to ä.
  EXPECT_EQ(b.names, bad + longname);
  EXPECT_EQ(b.nodes[0].name_len(), bad.size());
  // name_off is a byte offset into names, so the second entry starts where the first one's bytes
  // end.
  EXPECT_EQ(b.nodes[1].name_off, bad.size());
  EXPECT_EQ(b.nodes[1].name_len(), 1023u);  // cut in the flags, all bytes kept
  EXPECT_EQ(b.child_name(b.child_dirs[0]), bad);
  EXPECT_EQ(b.child_dirs[0].lower_name, "bad\xef\xbf\xbd\xef\xbf\xbd-\xc3\xa4");
}

TEST(BatchPushEntry, Utf16NamesBecomeWtf8) {
  DirBatch b;
  std::u16string name = u"A";
  name += char16_t(0xD800);  // unpaired surrogate
  name += u".TXT";
  batch_push_entry(b, std::u16string_view(u"Dir\u00C9"), ATTR_DIR, 0, 0, 0, false);
  batch_push_entry(b, name, 0, 3, 3, 0, false);
  // The unpaired high surrogate is kept as its three-byte generalised UTF-8 form in names rather
  // than being replaced.
  EXPECT_EQ(b.names,
            "Dir\xc3\x89"
            "A\xed\xa0\x80.TXT");
  EXPECT_EQ(b.child_dirs[0].lower_name, "dir\xc3\xa9");
  EXPECT_EQ(ext_name(b.nodes[1].kind), "txt");

  DirBatch d;
  std::u16string dir = u"X";
  dir += char16_t(0xDC00);
  batch_push_entry(d, dir, ATTR_DIR, 0, 0, 0, false);
  EXPECT_EQ(d.child_dirs[0].lower_name, "x\xef\xbf\xbd");  // one replacement per unit
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-build-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place. On failure path stays empty, so the test can assert on
    // it and the destructor skips removal.
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Entries listed from a real folder the way the Linux lister hands them in.
TEST(BatchPushEntry, RealEntriesFromDisk) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  fs::create_directory(d.path + "/sub");
  fs::create_directory(d.path + "/node_modules");
  std::ofstream(d.path + "/.profile") << "hello";
  std::ofstream(d.path + "/backup.ZIP") << "zz";
  fs::create_directory_symlink(d.path + "/sub", d.path + "/sublink");

  int dirfd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  auto self = lstat_path(d.path);
  ASSERT_TRUE(self.has_value());
  DirBatch b;
  for (const char* name : {".profile", "backup.ZIP", "node_modules", "sub", "sublink"}) {
    // Each name is looked up relative to the open folder, together with the folder's own device
    // id.
    auto st = stat_at(dirfd, name, self->dev);
    ASSERT_TRUE(st.has_value()) << name;
    // The cache flag is set only when the name is a dev-cache name and the entry is a folder.
    bool cache = is_dev_cache_dir(name) && st->is_dir;
    batch_push_entry(b, std::string_view(name), st->attributes, st->size, st->alloc, st->mtime, cache);
  }
  close(dirfd);

  ASSERT_EQ(b.nodes.size(), 5u);
  EXPECT_TRUE(b.nodes[0].flags & FLAG_HIDDEN);
  EXPECT_EQ(b.nodes[0].size, 5u);
  EXPECT_EQ(b.nodes[1].category(), CAT_ARCHIVE);
  EXPECT_FALSE(b.nodes[1].flags & FLAG_HIDDEN);
  EXPECT_EQ(b.nodes[2].kind, 0x8000);
  // The directory symlink comes back as a folder carrying the reparse flag.
  EXPECT_EQ(b.nodes[4].flags & ~NAME_LEN_MASK, FLAG_DIR | FLAG_REPARSE);
  ASSERT_EQ(b.child_dirs.size(), 2u);  // the linked folder is never entered
  EXPECT_EQ(b.child_name(b.child_dirs[0]), "node_modules");
  EXPECT_EQ(b.child_name(b.child_dirs[1]), "sub");
  // Two files of 5 and 2 bytes give 7; the three folders include the link.
  EXPECT_EQ(b.files, 2u);
  EXPECT_EQ(b.dirs, 3u);
  EXPECT_EQ(b.bytes, 7u);
}

DirBatch folders(std::initializer_list<const char*> names) {
  DirBatch b;
  // Every folder gets mtime 10 and no sizes, so totals in later trees come only from files.
  for (const char* n : names) batch_push_entry(b, std::string_view(n), ATTR_DIR, 0, 0, 10, false);
  return b;
}

TEST(MergeBatch, RaisesEveryAncestorAndTheGeneration) {
  auto shared = scan_shared_new("/data", 5);
  Tree& t = shared->tree;
  merge_batch(t, 0, folders({"a"}), true);
  merge_batch(t, 1, folders({"b"}), true);
  merge_batch(t, 2, folders({"c", "other"}), true);
  // Ids follow merge order: root 0, a 1, b 2, c 3, other 4; the files merged below land at 5 to 7.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(node_path(t, 3), "/data/a/b/c");
  uint64_t gen = t.generation;

  DirBatch files;
  batch_push_entry(files, std::string_view("x.txt"), 0, 100, 4096, 300, false);
  batch_push_entry(files, std::string_view("y.txt"), 0, 20, 4096, 200, false);
  batch_push_entry(files, std::string_view("z"), 0, 3, 0, 100, false);
  // Totals must reach the root: sizes 100 + 20 + 3 = 123, allocations 4096 + 4096 + 0 = 8192, and
  // the newest mtime, 300.
  merge_batch(t, 3, files, true);

  EXPECT_EQ(t.generation, gen + 1);
  const Node& c = t.nodes[3];
  // A batch is appended as one contiguous run, so first_child plus child_count covers all of it.
  EXPECT_EQ(c.first_child, 5u);
  EXPECT_EQ(c.child_count, 3u);
  EXPECT_FALSE(c.flags & FLAG_PENDING);
  EXPECT_TRUE(t.nodes[4].flags & FLAG_PENDING);  // "other" not listed yet
  for (uint32_t id : {3u, 2u, 1u, 0u}) {
    const Node& n = t.nodes[id];
    EXPECT_EQ(n.size, 123u) << id;
    EXPECT_EQ(n.alloc, 8192u) << id;
    EXPECT_EQ(n.files, 3u) << id;
    EXPECT_EQ(n.mtime, 300u) << id;
  }
  // dirs counts every folder below a node: the root sees a, b, c and other, b sees c and other,
  // and c has none.
  EXPECT_EQ(t.nodes[0].dirs, 4u);
  EXPECT_EQ(t.nodes[2].dirs, 2u);
  EXPECT_EQ(t.nodes[3].dirs, 0u);
  for (uint32_t id = 5; id < 8; ++id) EXPECT_EQ(t.nodes[id].parent, 3u);
  EXPECT_EQ(node_name(t, 6), "y.txt");
  EXPECT_EQ(node_path(t, 7), "/data/a/b/c/z");
}

TEST(MergeBatch, FailedListingKeepsWhatWasListed) {
  auto shared = scan_shared_new("/r", 0);
  Tree& t = shared->tree;
  DirBatch partial;
  batch_push_entry(partial, std::string_view("kept.bin"), 0, 9, 9, 0, false);
  // A false ok flag marks the folder denied and no longer pending, yet the entries already read
  // are still merged and counted.
  merge_batch(t, 0, partial, false);
  EXPECT_EQ(t.nodes[0].flags & (FLAG_DENIED | FLAG_PENDING), FLAG_DENIED);
  EXPECT_EQ(t.nodes[0].child_count, 1u);
  EXPECT_EQ(t.nodes[0].size, 9u);

  auto empty = scan_shared_new("/e", 0);
  // With nothing listed the folder stays childless, but it is still marked denied.
  merge_batch(empty->tree, 0, DirBatch{}, false);
  EXPECT_EQ(empty->tree.nodes[0].first_child, NO_NODE);
  EXPECT_EQ(empty->tree.nodes[0].flags & (FLAG_DENIED | FLAG_PENDING), FLAG_DENIED);
}

TEST(ScanSharedNew, StartsWithThePendingRoot) {
  auto s = scan_shared_new("/home/user", 1234);
  const Tree& t = s->tree;
  ASSERT_EQ(t.size(), 1u);
  const Node& r = t.nodes[0];
  EXPECT_EQ(r.parent, NO_NODE);
  EXPECT_EQ(r.first_child, NO_NODE);
  EXPECT_EQ(r.mtime, 1234u);
  // 10 is the byte length of the root path, kept in the flags' name-length bits beside the folder
  // and pending flags.
  EXPECT_EQ(r.flags, 10 | FLAG_DIR | FLAG_PENDING);
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(t.names, "/home/user");
  EXPECT_GE(t.nodes.capacity(), 65536u);
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(t.generation, 0u);
  EXPECT_EQ(s->root, "/home/user");
  EXPECT_FALSE(s->done || s->cancelled || s->lost);
  EXPECT_EQ(s->files, 0u);

  std::string deep = "/" + std::string(1500, 'd');
  auto l = scan_shared_new(deep, 0);
  // As with entry names, the recorded length caps at 1023 while the buffer keeps all 1501 bytes.
  EXPECT_EQ(l->tree.nodes[0].name_len(), 1023u);
  EXPECT_EQ(l->tree.names, deep);
}

// Folder f under the root with files of the given sizes and kinds.
Tree tree_with_files(std::initializer_list<std::pair<uint64_t, uint16_t>> files) {
  auto s = scan_shared_new("/t", 0);
  Tree t = std::move(s->tree);
  merge_batch(t, 0, folders({"f"}), true);
  DirBatch b;
  for (auto [size, kind] : files) {
    batch_push_entry(b, std::string_view("file"), 0, size, size, 0, false);
    // Allocation equals size, and kind is overwritten after the push so a test can set category
    // bits directly.
    b.nodes.back().kind = kind;
  }
  // f is node 1, and its files become nodes 2 onward in list order.
  merge_batch(t, 1, b, true);
  return t;
}

TEST(TreeFinalize, OrdersChildrenBySizeThenId) {
  Tree t = tree_with_files({{5, 0}, {9, 0}, {9, 0}, {1, 0}});
  uint64_t gen = t.generation;
  tree_finalize(t);
  ASSERT_EQ(t.order.size(), t.size());
  EXPECT_EQ(t.order[0], 0u);
  EXPECT_EQ(t.order[1], 1u);
  std::vector<uint32_t> slice(t.order.begin() + 2, t.order.end());
  // Sizes at ids 2 to 5 are 5, 9, 9 and 1: larger sizes come first, and the two 9s keep id order,
  // 3 before 4.
  EXPECT_EQ(slice, (std::vector<uint32_t>{3, 4, 2, 5}));
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.generation, gen + 1);
}

TEST(TreeFinalize, FoldersTakeTheirDominantCategory) {
  const uint16_t video = CAT_VIDEO << 12, image = CAT_IMAGE << 12, audio = CAT_AUDIO << 12;
  struct Case {
    const char* what;
    std::initializer_list<std::pair<uint64_t, uint16_t>> files;
    uint16_t want;
  } cases[] = {
      {"tie goes to the lower category", {{10, image}, {10, video}}, video},
      {"most bytes win", {{10, video}, {6, audio}, {6, audio}}, audio},
      {"only empty files", {{0, video}, {0, image}}, 0},
      {"uncategorised bytes count as other", {{50, 0}, {10, image}}, 0},
      {"extension ids do not matter", {{3, uint16_t(image | 17)}}, image},
  };
  // Video and image tie at 10 and video wins, so CAT_VIDEO is the lower value. Two 6-byte audio
  // files beat 10 bytes of video, and 50 uncategorised bytes outweigh 10 image bytes, leaving kind
  // 0.
  for (const Case& c : cases) {
    Tree t = tree_with_files(c.files);
    tree_finalize(t);
    EXPECT_EQ(t.nodes[1].kind, c.want) << c.what;
    EXPECT_EQ(t.nodes[0].kind, c.want) << c.what;  // sums flow up to the root
  }
}

TEST(TreeFinalize, RemovedNodesAreLeftOut) {
  Tree t = tree_with_files({{10, CAT_VIDEO << 12}, {4, CAT_IMAGE << 12}});
  merge_batch(t, 0, folders({"gone"}), true);
  // Node 2 is the 10-byte video and node 4 the folder gone; once the video is left out, image is
  // the only category in f.
  t.nodes[2].kind |= KIND_REMOVED;  // the video file
  uint32_t gone = 4;
  t.nodes[gone].kind = KIND_REMOVED | 0x0005;
  tree_finalize(t);
  EXPECT_EQ(t.nodes[1].kind, CAT_IMAGE << 12);
  // A removed node's kind, extension bits included, is left as it was.
  EXPECT_EQ(t.nodes[gone].kind, KIND_REMOVED | 0x0005);
  EXPECT_TRUE(t.nodes[2].removed());
}

TEST(InstallScanTree, SwapsInAFinishedTree) {
  auto s = scan_shared_new("/t", 0);
  Tree t = tree_with_files({{30, 0}, {12, 0}});
  // 1.5 ms becomes 1500 us. The counts come from the tree: files of 30 and 12 bytes give 42, and f
  // is the only folder below the root.
  install_scan_tree(*s, std::move(t), 1.5);
  EXPECT_TRUE(s->done);
  EXPECT_EQ(s->elapsed_us, 1500u);
  EXPECT_EQ(s->files, 2u);
  EXPECT_EQ(s->dirs, 1u);
  EXPECT_EQ(s->bytes, 42u);
  EXPECT_EQ(s->alloc, 42u);
  std::lock_guard lock(s->tree_lock);
  EXPECT_TRUE(s->tree.complete);
  EXPECT_EQ(s->tree.size(), 4u);
  EXPECT_EQ(s->tree.order.size(), 4u);
}

TEST(InstallScanTree, ElapsedTimeIsClampedToTheCounter) {
  struct Case {
    double ms;
    uint64_t us;
  } cases[] = {
      {-3.0, 0},
      {std::nan(""), 0},
      {0.0004, 0},
      {2500.25, 2500250},
      {1e300, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
  };
  // Milliseconds become whole microseconds. Negative and NaN give 0, 0.0004 ms is 0.4 us and
  // truncates to 0, 2500.25 gives 2500250, and anything past the range saturates at the maximum.
  for (const Case& c : cases) {
    auto s = scan_shared_new("/t", 0);
    install_scan_tree(*s, tree_with_files({{1, 0}}), c.ms);
    EXPECT_EQ(s->elapsed_us, c.us) << c.ms;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(ScanStartedJson, KeysInOrder) {
  // Keys come out in declaration order, and the quotes inside the root are backslash-escaped.
  EXPECT_EQ(scan_started_json({7, "/home/a \"b\""}), "{\"scanId\":7,\"root\":\"/home/a \\\"b\\\"\"}");
}

}  // namespace
}  // namespace kv
