/*
 * Tests the folder walk that fills a Tree from a real directory: totals against du and find,
 * folder times, links and mount points kept but not entered, byte-exact names, paths deeper than
 * one system path, exclusions, unreadable folders, cancellation, pacing and developer-cache
 * categories, plus scan-root normalising, checking and summary text. Each walk starts with
 * scan_root_check, which gives the shared state holding the tree and the native root; walk_scan
 * then fills that state and returns a summary. Tests that need a non-root user run the walk
 * through run_as_nobody and pack their results into one string that is compared once.
 */
#include "core/scan/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/model/categories.h"
#include "core/model/tree.h"
#include "core/scan/exclude.h"
#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Holds the shared state so that tree() stays a valid reference after walk returns.
struct Walked {
  std::shared_ptr<ScanShared> shared;
  ScanSummary sum;
  Tree& tree() { return shared->tree; }
};

Walked walk(const std::string& root, ScanOptions opt = {}) {
  auto checked = scan_root_check(root);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error());
  // A failed root check gives an empty Walked; the EXPECT above has already recorded the failure.
  if (!checked) return {};
  Walked w{checked->shared, walk_scan(checked->shared, checked->native_root, opt)};
  return w;
}

// Built by appending: g++ 12 warns wrongly about "literal" + std::string temporaries.
std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// Looks a full path up in the tree and gives NO_NODE when it is absent.
uint32_t id_of(const Tree& t, const fs::path& p) {
  auto id = find_path(t, p.string());
  return id ? *id : NO_NODE;
}

// -s gives one total for the folder, and -l counts every hard link of a file again, as the tree
// does; cut keeps the number before the tab.
uint64_t du(const std::string& args, const fs::path& p) {
  return std::stoull(
      test::run_command("du -s -l " + args + " " + test::shell_quote(p.string()) + " | cut -f1"));
}

// Adds up the first field of each line find prints; s+0 makes an empty result print 0.
uint64_t find_sum(const std::string& filter, const fs::path& p) {
  std::string cmd =
      "find " + test::shell_quote(p.string()) + " " + filter + " | awk '{s+=$1} END {print s+0}'";
  return std::stoull(test::run_command(cmd));
}

// With an empty filter the count includes the starting folder itself.
uint64_t find_count(const std::string& filter, const fs::path& p) {
  return std::stoull(test::run_command("find " + test::shell_quote(p.string()) + " " + filter + " | wc -l"));
}

// Folders, files of several sizes, a sparse file, hard links, a file link and an empty folder.
void build_sample(const fs::path& p) {
  test::write_file(p / "a.txt", 1234);
  test::write_file(p / "b" / "c.bin", 70000);
  test::write_file(p / "b" / "d" / "e.jpg", 5);
  test::write_file(p / "b" / "d" / "f" / "g", 0);
  fs::create_directories(p / "empty");
  // c-link.bin and a2.txt are hard links, so their 70000 and 1234 bytes each count twice in the
  // totals.
  ASSERT_EQ(::link((p / "b" / "c.bin").c_str(), (p / "b" / "d" / "c-link.bin").c_str()), 0);
  ASSERT_EQ(::link((p / "a.txt").c_str(), (p / "a2.txt").c_str()), 0);
  fs::create_symlink("a.txt", p / "alink");
  // Truncating to 1 MiB makes a sparse file with a large apparent size and few blocks, so size and
  // alloc differ.
  int fd = ::open((p / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  ::close(fd);
  // Forty files of 0, 97, 194 and up to 3783 bytes in one folder.
  for (int i = 0; i < 40; ++i) test::write_file(p / "many" / numbered("n", i), static_cast<size_t>(i * 97));
}

TEST(Walk, TotalsMatchDuAndFind) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  build_sample(root);
  Walked w = walk(root.string());
  const Node& r = w.tree().nodes[0];

  // Every link of a file counts in full (du -l); folders themselves hold no bytes in the tree, nor
  // does a symbolic link (its length is its target path's), though its blocks count.
  uint64_t dir_bytes = find_sum("-type d -printf '%s\\n'", root);
  // %b prints 512-byte blocks, so the folders' allocation is that sum times 512.
  uint64_t dir_alloc = find_sum("-type d -printf '%b\\n'", root) * 512;
  uint64_t link_bytes = find_sum("-type l -printf '%s\\n'", root);
  ASSERT_GT(link_bytes, 0u);
  // Apparent size minus folder sizes and link lengths is what the tree sums for files.
  EXPECT_EQ(r.size, du("--apparent-size -b", root) - dir_bytes - link_bytes);
  EXPECT_EQ(r.alloc, du("-B1", root) - dir_alloc);
  // find with no filter prints the root too, which the tree holds as node 0.
  EXPECT_EQ(w.tree().size(), find_count("", root));
  // Symbolic links are not folders, so they count among files.
  EXPECT_EQ(r.files, find_count("-not -type d", root));
  EXPECT_EQ(r.dirs, find_count("-mindepth 1 -type d", root));
  EXPECT_EQ(w.sum.files, r.files);
  EXPECT_EQ(w.sum.bytes, r.size);
  EXPECT_EQ(w.sum.nodes, w.tree().size());
  // The live counters in the shared state end equal to the final totals.
  EXPECT_EQ(w.shared->files.load(), r.files);
  EXPECT_EQ(w.shared->bytes.load(), r.size);
  EXPECT_EQ(w.sum.errors, 0u);
  EXPECT_FALSE(w.sum.cancelled);
  EXPECT_TRUE(w.shared->done.load());
  EXPECT_TRUE(w.tree().complete);

  for (uint32_t id = 0; id < w.tree().size(); ++id) {
    const Node& n = w.tree().nodes[id];
    // After a full walk no folder is left pending, and neither "." nor ".." became a node.
    EXPECT_FALSE(n.flags & FLAG_PENDING) << node_path(w.tree(), id);
    EXPECT_NE(node_name(w.tree(), id), ".");
    EXPECT_NE(node_name(w.tree(), id), "..");
  }
  uint32_t alink = id_of(w.tree(), root / "alink");
  ASSERT_NE(alink, NO_NODE);
  // The file link is flagged as a reparse point and stays a file.
  EXPECT_TRUE(w.tree().nodes[alink].flags & FLAG_REPARSE);
  EXPECT_FALSE(w.tree().nodes[alink].is_dir());
}

TEST(Walk, FolderTimeIsTheLatestBelow) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  test::write_file(root / "x" / "y" / "new", 1);
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  struct timespec new_times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "x" / "y" / "new").c_str(), new_times, 0), 0);
  // Every folder gets an old time and the file a newer one, so each folder's time must come out as
  // the newest time below it, not its own.
  for (auto p : {root / "x" / "y", root / "x", root})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);
  Walked w = walk(root.string());
  EXPECT_EQ(w.tree().nodes[0].mtime, 1700000000u);
  EXPECT_EQ(w.tree().nodes[id_of(w.tree(), root / "x")].mtime, 1700000000u);
}

TEST(Walk, EmptyRootIsOneNode) {
  test::TempDir tmp;
  Walked w = walk(tmp.str());
  ASSERT_EQ(w.tree().size(), 1u);
  const Node& r = w.tree().nodes[0];
  EXPECT_EQ(r.files, 0u);
  EXPECT_EQ(r.dirs, 0u);
  EXPECT_FALSE(r.flags & FLAG_PENDING);
  // The root node's name is the whole root path, not just its last part.
  EXPECT_EQ(node_name(w.tree(), 0), tmp.str());
}

TEST(Walk, LinkedFolderIsKeptAndNotEntered) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  test::write_file(tmp.path() / "elsewhere" / "big", 50000);
  fs::create_directories(root);
  // A link to a folder elsewhere that holds 50000 bytes.
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "junction");
  Walked w = walk(root.string());
  uint32_t j = id_of(w.tree(), root / "junction");
  ASSERT_NE(j, NO_NODE);
  const Node& n = w.tree().nodes[j];
  // It becomes a folder node with the reparse flag, no children and no bytes; it counts among the
  // root's folders while the target's bytes stay out.
  EXPECT_TRUE(n.is_dir());
  EXPECT_TRUE(n.flags & FLAG_REPARSE);
  EXPECT_FALSE(n.flags & FLAG_PENDING);
  EXPECT_EQ(n.size, 0u);
  EXPECT_EQ(n.child_count, 0u);
  EXPECT_EQ(w.tree().nodes[0].dirs, 1u);
  EXPECT_EQ(w.tree().nodes[0].size, 0u);
}

TEST(Walk, MountInsideIsNotEntered) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  fs::create_directories(root / "tmpfs");
  fs::create_directories(root / "bind");
  test::write_file(tmp.path() / "src" / "inside", 4000);
  // Mounting needs privilege, and without it the test is skipped instead of failing.
  if (::mount("kvtest", (root / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(errno);
  test::write_file(root / "tmpfs" / "hidden-away", 3000);
  // The bind mount is optional; when it fails, only the tmpfs is checked.
  bool bound = ::mount((tmp.path() / "src").c_str(), (root / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
  Walked w = walk(root.string());
  ::umount2((root / "tmpfs").c_str(), MNT_DETACH);
  if (bound) ::umount2((root / "bind").c_str(), MNT_DETACH);

  std::vector<fs::path> mounts{root / "tmpfs"};
  if (bound) mounts.push_back(root / "bind");
  for (const auto& m : mounts) {
    uint32_t id = id_of(w.tree(), m);
    ASSERT_NE(id, NO_NODE) << m;
    const Node& n = w.tree().nodes[id];
    EXPECT_TRUE(n.is_dir()) << m;
    EXPECT_TRUE(n.flags & FLAG_REPARSE) << m;
    EXPECT_EQ(n.child_count, 0u) << m;
    EXPECT_FALSE(n.flags & FLAG_PENDING) << m;
  }
  // Neither the 3000 bytes in the tmpfs nor the 4000 behind the bind reach the root's totals.
  EXPECT_EQ(w.tree().nodes[0].size, 0u);
  EXPECT_EQ(w.tree().nodes[0].files, 0u);
}

TEST(Walk, NonUtf8NamesRoundTripToTheOsPath) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  // A folder name and a file name that are not valid UTF-8.
  const std::string dir = "d\xfe\xff", file = "caf\xe9.txt";
  test::write_file(root / dir / file, 77);
  Walked w = walk(root.string());
  uint32_t found = NO_NODE;
  for (uint32_t id = 0; id < w.tree().size(); ++id)
    if (node_name_bytes(w.tree(), id) == file) found = id;
  ASSERT_NE(found, NO_NODE);
  // node_nt_path rebuilds the OS path from those bytes, and lstat succeeding on it shows that it
  // names the real file.
  std::string os_path = node_nt_path(w.tree(), found);
  EXPECT_EQ(os_path, (root / dir / file).string());
  struct stat st {};
  ASSERT_EQ(::lstat(os_path.c_str(), &st), 0);
  EXPECT_EQ(w.tree().nodes[found].size, 77u);
}

TEST(Walk, PathsLongerThanTheSystemLimitAreWalkedWhole) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  fs::create_directories(root);
  // 30 levels of 200-byte names: far beyond what one path may hold.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'q');
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "12345", 5), 5);
  ::close(f);
  ::close(fd);
  Walked w = walk(root.string());
  // No errors, 30 folders below the root, and the 5-byte leaf counted.
  EXPECT_EQ(w.sum.errors, 0u);
  EXPECT_EQ(w.tree().nodes[0].dirs, 30u);
  EXPECT_EQ(w.tree().nodes[0].files, 1u);
  EXPECT_EQ(w.tree().nodes[0].size, 5u);
}

TEST(Walk, ExcludedFoldersAreKeptEmptyAndNeverOpened) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  // Five folders, each with a child folder holding a 1000-byte file.
  for (const char* d : {"app/Node_Modules", "data/cache", "data/cache2", "x/tmp-1", "x/keep"})
    test::write_file(root / d / "inner" / "f", 1000);
  ::chmod(tmp.path().c_str(), 0755);
  // Unreadable to the walk: opening one would count an error and mark it denied.
  for (const char* d : {"app/Node_Modules", "data/cache", "x/tmp-1"}) ::chmod((root / d).c_str(), 0);

  // The path rule is compared without case, so it names data/cache in any spelling.
  ExcludeRules rules{{" node_modules "}, {(root / "DATA" / "Cache").string() + "/"}, {"*/x/tmp-?"}};
  auto answer = test::run_as_nobody([&] {
    ScanOptions opt;
    opt.exclusions = std::make_shared<const ExcludeMatcher>(exclude_matcher_new(rules));
    auto checked = scan_root_check(root.string());
    if (!checked) return std::string("root check failed");
    ScanSummary s = walk_scan(checked->shared, checked->native_root, opt);
    const Tree& t = checked->shared->tree;
    // errors=0 shows the three mode-0 folders were never opened. dirs=10 counts app, data and x,
    // their five child folders, and the two inner folders that were walked.
    std::string out = "errors=" + std::to_string(s.errors) +
                      " excluded=" + std::to_string(checked->shared->excluded.load()) +
                      " set=" + std::to_string(t.excluded.size()) +
                      " bytes=" + std::to_string(t.nodes[0].size) +
                      " dirs=" + std::to_string(t.nodes[0].dirs);
    for (const char* d : {"app/Node_Modules", "data/cache", "x/tmp-1"}) {
      auto id = find_path(t, (root / d).string());
      if (!id) return out + " missing " + d;
      const Node& n = t.nodes[*id];
      // Each excluded folder should show size 0, neither P nor D, an X for the excluded set, and 0
      // children.
      out += std::string(" ") + d + ":" + std::to_string(n.size) + (n.flags & FLAG_PENDING ? "P" : "") +
             (n.flags & FLAG_DENIED ? "D" : "") + (t.excluded.contains(*id) ? "X" : "") +
             std::to_string(n.child_count);
    }
    return out;
  });
  ASSERT_TRUE(answer) << "could not run the walk as an unprivileged user";
  // Two kept folders of two levels each remain: data/cache2 and x/keep, with one file each.
  EXPECT_EQ(*answer,
            "errors=0 excluded=3 set=3 bytes=2000 dirs=10 app/Node_Modules:0X0 data/cache:0X0 x/tmp-1:0X0");
}

TEST(Walk, UnreadableFolderIsDeniedWithOneError) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  test::write_file(root / "locked" / "secret", 500);
  test::write_file(root / "open" / "f", 7);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod((root / "locked").c_str(), 0);
  // The walk runs as an unprivileged user, because root could still open a folder with mode 0.
  auto answer = test::run_as_nobody([&] {
    auto checked = scan_root_check(root.string());
    if (!checked) return std::string("root check failed");
    ScanSummary s = walk_scan(checked->shared, checked->native_root, {});
    const Tree& t = checked->shared->tree;
    auto id = find_path(t, (root / "locked").string());
    if (!id) return std::string("missing");
    const Node& n = t.nodes[*id];
    return "errors=" + std::to_string(s.errors) + " denied=" + std::to_string((n.flags & FLAG_DENIED) != 0) +
           " pending=" + std::to_string((n.flags & FLAG_PENDING) != 0) + " size=" + std::to_string(n.size) +
           " children=" + std::to_string(n.child_count) + " total=" + std::to_string(t.nodes[0].size) +
           " lost=" + std::to_string(checked->shared->lost.load());
  });
  ASSERT_TRUE(answer) << "could not run the walk as an unprivileged user";
  // One error, the folder denied but not pending, none of its 500 bytes counted, only open/f's 7
  // bytes in the total, and nothing lost.
  EXPECT_EQ(*answer, "errors=1 denied=1 pending=0 size=0 children=0 total=7 lost=0");
}

TEST(Walk, FolderListableButNotSearchableKeepsItsNamesAndIsDenied) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  test::write_file(root / "noexec" / "f", 500);
  fs::create_directories(root / "noexec" / "sub");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod((root / "noexec").c_str(), 0444);  // names can be read, their metadata cannot
  auto answer = test::run_as_nobody([&] {
    auto checked = scan_root_check(root.string());
    if (!checked) return std::string("root check failed");
    ScanSummary s = walk_scan(checked->shared, checked->native_root, {});
    const Tree& t = checked->shared->tree;
    auto id = find_path(t, (root / "noexec").string());
    auto sub = find_path(t, (root / "noexec" / "sub").string());
    if (!id || !sub) return std::string("missing");
    const Node& n = t.nodes[*id];
    // The folder, and the sub-folder that cannot be opened through it, each count one error.
    return "errors=" + std::to_string(s.errors) + " denied=" + std::to_string((n.flags & FLAG_DENIED) != 0) +
           " children=" + std::to_string(n.child_count) + " size=" + std::to_string(n.size) +
           " sub_denied=" + std::to_string((t.nodes[*sub].flags & FLAG_DENIED) != 0);
  });
  ASSERT_TRUE(answer) << "could not run the walk as an unprivileged user";
  // Both names are listed under the folder, yet its file's size cannot be read, so the folder
  // holds 0 bytes.
  EXPECT_EQ(*answer, "errors=2 denied=1 children=2 size=0 sub_denied=1");
}

TEST(Walk, CancelLeavesUnlistedFoldersPending) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  for (int i = 0; i < 6; ++i) test::write_file(root / numbered("d", i) / "sub" / "f", 10);
  auto checked = scan_root_check(root.string());
  ASSERT_TRUE(checked);
  auto shared = checked->shared;
  ScanOptions opt;
  opt.threads = 1;
  opt.rate = 20;  // 50 ms between folder starts leaves time to cancel part way
  std::thread canceller([&] {
    // The canceller waits until two folders have started, with a 10 s bound, and then raises the
    // flag during the walk.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared->dirs_started.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared->cancelled = true;
  });
  ScanSummary s = walk_scan(shared, checked->native_root, opt);
  canceller.join();
  EXPECT_TRUE(s.cancelled);
  // Passing true adds low-load to the bracket, and cancelled follows it.
  EXPECT_NE(scan_summary_text(s, true).find(", low-load, cancelled)"), std::string::npos);
  EXPECT_TRUE(shared->done.load());
  EXPECT_TRUE(shared->tree.complete);
  size_t pending = 0;
  // Every folder still pending was never listed, so it has no children.
  for (const Node& n : shared->tree.nodes)
    if (n.flags & FLAG_PENDING) {
      ++pending;
      EXPECT_EQ(n.child_count, 0u);
    }
  EXPECT_GT(pending, 0u);
  // The tree has 13 folders (the root, six dN and six sub), so fewer than 13 starts shows the walk
  // stopped early.
  EXPECT_LT(s.dirs_started, 13u);
  // The root was listed before the cancel, so it is not pending.
  EXPECT_FALSE(shared->tree.nodes[0].flags & FLAG_PENDING);
}

TEST(Walk, CancelledBeforeStartListsNothing) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "a" / "f", 1);
  auto checked = scan_root_check(tmp.str());
  ASSERT_TRUE(checked);
  // Cancelled before walk_scan: no folder starts, the tree keeps only the root, and the root stays
  // pending.
  checked->shared->cancelled = true;
  ScanSummary s = walk_scan(checked->shared, checked->native_root, {});
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.dirs_started, 0u);
  EXPECT_EQ(checked->shared->tree.size(), 1u);
  EXPECT_TRUE(checked->shared->tree.nodes[0].flags & FLAG_PENDING);
}

TEST(Walk, PacingSpacesFolderStartsAcrossThreads) {
  test::TempDir tmp;
  // Twelve dN folders with one child each, plus the root, give 25 folder starts.
  for (int i = 0; i < 12; ++i) fs::create_directories(tmp.path() / numbered("d", i) / "e");
  ScanOptions opt;
  opt.threads = 8;
  // A rate of 200 starts per second spaces starts 5 ms apart across all eight threads, so 25
  // starts need at least 120 ms.
  opt.rate = 200;
  Walked w = walk(tmp.str(), opt);
  ASSERT_EQ(w.sum.dirs_started, 25u);
  // The n-th start waits for slot n - 1, 5 ms apart, counted from when the walk set up its pacing.
  EXPECT_GE(w.sum.elapsed_ms, 24 * 5.0);
  EXPECT_GT(w.sum.slept_ms, 0.0);
  // next_slot holds the time at which the next start may happen.
  EXPECT_TRUE(w.shared->pacing.next_slot.has_value());
}

TEST(Walk, DevCacheFolders) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "r";
  // The marker file name is matched without case.
  test::write_file(root / "rust" / "CARGO.TOML", 1);
  test::write_file(root / "rust" / "target" / "debug" / "main.jpg", 100);
  test::write_file(root / "plain" / "target" / "x.jpg", 100);
  test::write_file(root / "web" / "node_modules" / "pkg" / "deep" / "index.js", 100);
  test::write_file(root / "unity" / "Assets" / "a", 1);
  test::write_file(root / "unity" / "Library" / "x.jpg", 100);
  Walked w = walk(root.string());
  auto cat = [&](const fs::path& p) {
    uint32_t id = id_of(w.tree(), p);
    return id == NO_NODE ? -1 : static_cast<int>(w.tree().nodes[id].category());
  };
  EXPECT_EQ(cat(root / "rust" / "target" / "debug" / "main.jpg"), CAT_DEVCACHE);
  // A target folder with no Cargo.toml beside it leaves its files in their own category.
  EXPECT_EQ(cat(root / "plain" / "target" / "x.jpg"), CAT_IMAGE);
  // node_modules marks everything below it, however deep.
  EXPECT_EQ(cat(root / "web" / "node_modules" / "pkg" / "deep" / "index.js"), CAT_DEVCACHE);
  EXPECT_EQ(cat(root / "unity" / "Library" / "x.jpg"), CAT_IMAGE);  // ProjectSettings is missing
}

TEST(Walk, DevCacheFlagsPerChildFolder) {
  DirBatch b;
  batch_push_entry(b, std::string_view("Cargo.toml"), 0, 1, 0, 0, false);
  batch_push_entry(b, std::string_view("target"), ATTR_DIR, 0, 0, 0, false);
  batch_push_entry(b, std::string_view("__pycache__"), ATTR_DIR, 0, 0, 0, false);
  batch_push_entry(b, std::string_view("src"), ATTR_DIR, 0, 0, 0, false);
  // One flag per child folder in batch order, skipping the file: target is flagged for its
  // Cargo.toml sibling, __pycache__ for its own name, and src is not flagged.
  EXPECT_EQ(dev_cache_flags(b), (std::vector<uint8_t>{1, 1, 0}));
}

TEST(ScanRoot, Normalisation) {
  struct Case {
    const char* in;
    const char* display;
  } cases[] = {
      {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b"}, {"/a//b///", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"},
  };
  for (const auto& c : cases) {
    auto r = normalize_scan_root(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->display, c.display) << c.in;
    // For these absolute inputs the native form and the display form are the same.
    EXPECT_EQ(r->native, c.display) << c.in;
  }
  auto rel = normalize_scan_root("x/../y");
  ASSERT_TRUE(rel);
  // A relative root is made absolute from the current folder before it is normalised.
  EXPECT_EQ(rel->display, (fs::current_path() / "y").string());
  EXPECT_EQ(normalize_scan_root("").error(), "cannot make an empty path absolute");

  // A leading "~" is the home folder; "~user" and a "~" elsewhere are names like any other.
  test::EnvVar home("HOME", "/home/someone");
  EXPECT_EQ(normalize_scan_root("~")->display, "/home/someone");
  EXPECT_EQ(normalize_scan_root("~/Documents/")->display, "/home/someone/Documents");
  // Only "~" alone, or "~" followed by "/", is expanded.
  EXPECT_EQ(normalize_scan_root("~other")->display, (fs::current_path() / "~other").string());
  EXPECT_EQ(normalize_scan_root("/a/~/b")->display, "/a/~/b");
}

TEST(ScanRoot, CheckRefusesWhatIsNotAFolder) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "file", 3);
  // A file is refused, and a missing path's error carries the OS error number.
  EXPECT_EQ(scan_root_check((tmp.path() / "file").string()).error(), "不是資料夾");
  auto missing = scan_root_check((tmp.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  // A link to a folder as the root is that folder.
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto linked = scan_root_check((tmp.path() / "link").string() + "/");
  ASSERT_TRUE(linked);
  // The root keeps the link's own path without the trailing slash, not the target's path.
  EXPECT_EQ(linked->shared->root, (tmp.path() / "link").string());
  const Node& r = linked->shared->tree.nodes[0];
  // The root starts as a pending folder whose flags' low bits hold the length of the root path.
  EXPECT_EQ(r.flags, FLAG_DIR | FLAG_PENDING | linked->shared->root.size());
}

TEST(ScanRoot, OverlongRootIsRefusedNotCut) {
  // A root of 1203 bytes; the error names the 1023-byte limit.
  std::string root = "/" + std::string(600, 'a') + "/" + std::string(600, 'b');
  auto r = scan_root_check(root);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("1023"), std::string::npos) << r.error();
}

TEST(ScanSummaryLine, Format) {
  ScanSummary s;
  s.files = 12;
  s.dirs = 3;
  // 3 × 2^29 bytes is 1.5 × 2^30, shown as 1.5 GB; 1234.56 ms rounds to 1235, and 2.4 folders/s
  // shows as 2.
  s.bytes = 3ull << 29;
  s.elapsed_ms = 1234.56;
  s.threads = 8;
  s.storage = "ssd";
  s.dirs_per_sec = 2.4;
  EXPECT_EQ(scan_summary_text(s, false),
            "12 files, 3 folders, 1.5 GB in 1235 ms (8 threads, ssd storage, 2 folders/s)");
  // cancelled adds its word after low-load, which comes from passing true.
  s.cancelled = true;
  EXPECT_EQ(
      scan_summary_text(s, true),
      "12 files, 3 folders, 1.5 GB in 1235 ms (8 threads, ssd storage, 2 folders/s, low-load, cancelled)");
}

}  // namespace
}  // namespace kv
