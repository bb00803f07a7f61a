/*
 * Tests the file metadata layer. It checks the attribute bits that stat_at and file_attributes
 * derive for folders, dot names, read-only files, links, sparse files and folders on another
 * device, then lstat_path's fields and errors and the 32-bit clamp of seconds. It also covers
 * make_private_dirs, rename_noreplace and junction_target. A local TempDir makes a mkdtemp folder,
 * joins child paths with operator/, and removes the tree when destroyed.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

// path stays empty when mkdtemp fails; tests assert on that, and the destructor then removes
// nothing.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-fs-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& data) {
  // The temporary ofstream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << data;
}

TEST(FsAttributes, EntriesGetTheBitsTheTreeExpects) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  fs::create_directory(d / "folder");
  write_file(d / "plain.txt", "abc");
  write_file(d / ".hidden", "x");
  write_file(d / "readonly.txt", "x");
  chmod((d / "readonly.txt").c_str(), 0444);
  fs::create_directory_symlink(d / "folder", d / "dirlink");
  fs::create_symlink(d / "plain.txt", d / "filelink");
  {
    // Growing an empty file to 1 << 20 bytes with ftruncate writes no data, which leaves it with
    // fewer allocated blocks than its size; that is what ATTR_SPARSE is expected for.
    int fd = open((d / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
  }

  // A leading dot gives ATTR_HIDDEN, and mode 0444 gives ATTR_READONLY. Both links get
  // ATTR_REPARSE, and only the link to a folder also gets ATTR_DIR.
  struct Case {
    const char* name;
    uint32_t want;
  } cases[] = {
      {"folder", ATTR_DIR},
      {"plain.txt", 0},
      {".hidden", ATTR_HIDDEN},
      {"readonly.txt", ATTR_READONLY},
      {"dirlink", ATTR_DIR | ATTR_REPARSE},
      {"filelink", ATTR_REPARSE},
      {"sparse.bin", ATTR_SPARSE},
  };
  int dirfd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  auto parent = lstat_path(d.path);
  ASSERT_TRUE(parent.has_value());
  for (const Case& c : cases) {
    // The parent's device is passed in so that an entry on another device can be told apart, as
    // the /proc case below shows.
    auto at = stat_at(dirfd, c.name, parent->dev);
    ASSERT_TRUE(at.has_value()) << c.name;
    EXPECT_EQ(at->attributes, c.want) << c.name;
    // The path-based lookup must agree with stat_at bit for bit.
    auto by_path = file_attributes(d / c.name);
    ASSERT_TRUE(by_path.has_value()) << c.name;
    EXPECT_EQ(*by_path, c.want) << c.name;
  }
  close(dirfd);

  auto link = lstat_path(d / "dirlink");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->is_symlink);
  EXPECT_FALSE(link->is_dir);  // never entered
  auto plain = lstat_path(d / "plain.txt");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size, 3u);
  EXPECT_EQ(plain->nlink, 1u);
}

// This test is skipped unless /proc's device differs from /'s. A folder on another device must
// carry both ATTR_DIR and ATTR_REPARSE and still report is_dir.
TEST(FsAttributes, FolderOnAnotherDeviceIsAReparsePoint) {
  auto root = lstat_path("/");
  auto proc = lstat_path("/proc");
  if (!root || !proc || root->dev == proc->dev) GTEST_SKIP() << "/proc is not a separate mount here";
  int dirfd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  auto at = stat_at(dirfd, "proc", root->dev);
  close(dirfd);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->attributes & (ATTR_DIR | ATTR_REPARSE), ATTR_DIR | ATTR_REPARSE);
  EXPECT_TRUE(at->is_dir);
}

TEST(FsStat, MissingEntryIsAnOsError) {
  TempDir d;
  auto st = lstat_path(d / "missing");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, ENOENT);
  // The error message has the same form os_error_text gives.
  EXPECT_EQ(st.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(file_attributes(d / "missing").has_value());
}

TEST(FsStat, HardLinksShareTheFileId) {
  TempDir d;
  write_file(d / "a", "x");
  ASSERT_EQ(link((d / "a").c_str(), (d / "b").c_str()), 0);
  write_file(d / "c", "x");
  auto a = lstat_path(d / "a"), b = lstat_path(d / "b"), c = lstat_path(d / "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->file_id, b->file_id);
  EXPECT_NE(a->file_id, c->file_id);
  EXPECT_EQ(a->nlink, 2u);
}

TEST(FsStat, UnixSecondsAreClamped) {
  EXPECT_EQ(clamp_unix_seconds(-5), 0u);
  EXPECT_EQ(clamp_unix_seconds(0), 0u);
  EXPECT_EQ(clamp_unix_seconds(1700000000), 1700000000u);
  // 0x1FFFFFFFF is above the uint32_t range, so it clamps to 0xFFFFFFFF.
  EXPECT_EQ(clamp_unix_seconds(0x1FFFFFFFFll), 0xFFFFFFFFu);
}

// Each missing level gets mode 0700, and a second call on an existing path succeeds. A file in the
// path fails with ENOTDIR's text as the error.
TEST(PrivateDirs, MissingPartsAre0700AndAFileInTheWayFails) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  ASSERT_TRUE(make_private_dirs(dir));
  for (const char* part : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp / part).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << part;
  }
  EXPECT_TRUE(make_private_dirs(dir));  // already there
  write_file(tmp / "file", "x");
  auto in_the_way = make_private_dirs(tmp / "file/sub");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), "Not a directory (os error 20)");
}

TEST(RenameNoReplace, AnExistingTargetStays) {
  TempDir tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  // rename_noreplace returns an errno value: EEXIST while leaving both files as they were, or 0
  // once the rename is done.
  EXPECT_EQ(rename_noreplace(tmp / "a", tmp / "b"), EEXIST);
  EXPECT_EQ(rename_noreplace(tmp / "a", tmp / "c"), 0);
  EXPECT_TRUE(fs::exists(tmp / "c"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

// A target is returned only for a link whose absolute target is a folder or missing. Relative
// links, links to files, plain folders and missing names give nullopt.
TEST(JunctionTarget, OnlyALinkToAnAbsoluteFolderOrToNothingHasOne) {
  TempDir d;
  fs::create_directory(d / "target");
  write_file(d / "file", "x");
  fs::create_directory_symlink(d / "target", d / "junction");
  fs::create_directory_symlink("target", d / "relative");
  fs::create_symlink(d / "file", d / "to-file");
  fs::create_symlink(d / "gone", d / "dangling");

  EXPECT_EQ(junction_target(d / "junction"), d / "target");
  EXPECT_EQ(junction_target(d / "relative"), std::nullopt);
  EXPECT_EQ(junction_target(d / "to-file"), std::nullopt);
  EXPECT_EQ(junction_target(d / "dangling"), d / "gone");
  fs::create_symlink("gone", d / "relative-dangling");
  EXPECT_EQ(junction_target(d / "relative-dangling"), std::nullopt);
  EXPECT_EQ(junction_target(d / "target"), std::nullopt);
  EXPECT_EQ(junction_target(d / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kv
