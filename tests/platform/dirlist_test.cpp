/*
 * Tests the folder listing layer against real trees built in a TempDir. list_all opens a folder by
 * path, takes its fs_identity, and has list_dir fill a ListBuffer, collecting each reported
 * EntryStat into a map keyed by entry name. The tests cover links, hard links, a fifo and an odd
 * name; growth past one read; a refusal by open_dir_at to follow links; flagging of mount points;
 * mtime clamping; and opening a folder deeper than PATH_MAX.
 */
#include "platform/dirlist.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fixtures/temp_tree.h"

namespace kv::platform {
namespace {

// Returns each entry keyed by its name; when rc is given it receives list_dir's return value,
// which the tests expect to be 0.
std::map<std::string, EntryStat> list_all(const std::string& dir, int* rc = nullptr) {
  auto fd = open_dir_path(dir);
  EXPECT_TRUE(fd) << dir;
  auto home = fs_identity(fd->get());
  EXPECT_TRUE(home);
  auto buf = std::make_unique<ListBuffer>();
  std::map<std::string, EntryStat> out;
  int r = list_dir(fd->get(), *home, *buf, [&](const EntryStat& e) {
    // e.name is copied into the map key as a std::string, and the stored copy's name is cleared,
    // so the map value carries no name of its own.
    EntryStat copy = e;
    copy.name = {};
    out.emplace(std::string(e.name), copy);
  });
  if (rc) *rc = r;
  return out;
}

TEST(DirList, EntriesCarryTheirMetadata) {
  test::TempDir tmp;
  auto p = tmp.path();
  test::write_file(p / "a.txt", 5000);
  std::filesystem::create_directory(p / "sub");
  ASSERT_EQ(::link((p / "a.txt").c_str(), (p / "hard").c_str()), 0);
  std::filesystem::create_directory_symlink(p / "sub", p / "dirlink");
  std::filesystem::create_symlink("a.txt", p / "filelink");
  std::filesystem::create_symlink("missing", p / "dangling");
  const std::string odd = "caf\xff\xfe";
  test::write_file(p / odd, 3);
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);

  int rc = -1;
  auto all = list_all(p.string(), &rc);
  EXPECT_EQ(rc, 0);
  // The 8 names are a.txt, hard, sub, dirlink, filelink, dangling, the odd name and fifo; "." and
  // ".." must not be reported.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_FALSE(all.contains(".") || all.contains(".."));

  struct stat st {};
  ASSERT_EQ(::lstat((p / "a.txt").c_str(), &st), 0);
  const auto& a = all["a.txt"];
  EXPECT_EQ(a.size, 5000u);
  // st_blocks counts 512-byte units, so alloc must be that count times 512.
  EXPECT_EQ(a.alloc, static_cast<uint64_t>(st.st_blocks) * 512);
  EXPECT_EQ(a.mtime, static_cast<uint32_t>(st.st_mtime));
  // "hard" is a second name for a.txt, so both names report nlink 2 and the same ino.
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.ino, all["hard"].ino);
  EXPECT_FALSE(a.is_dir || a.is_symlink || a.is_mount);

  EXPECT_TRUE(all["sub"].is_dir);
  EXPECT_FALSE(all["sub"].is_mount);
  for (const char* l : {"dirlink", "filelink", "dangling"}) {
    EXPECT_TRUE(all[l].is_symlink) << l;
    EXPECT_FALSE(all[l].is_dir) << l;
  }
  // link_to_dir tells that the link's target is a folder while is_dir stays false; a dangling link
  // has no target and reports false.
  EXPECT_TRUE(all["dirlink"].link_to_dir);
  EXPECT_FALSE(all["filelink"].link_to_dir);
  // A link's size is 0 (its length is its target path's); its blocks still count.
  EXPECT_EQ(all["filelink"].size, 0u);
  EXPECT_EQ(all["dirlink"].size, 0u);
  EXPECT_FALSE(all["dangling"].link_to_dir);
  // A name with bytes outside ASCII is still listed, and it keys the map byte for byte.
  EXPECT_EQ(all[odd].size, 3u);
  EXPECT_TRUE(S_ISFIFO(all["fifo"].mode));
}

TEST(DirList, ManyEntriesSpanSeveralReads) {
  test::TempDir tmp;
  const int n = 6000;  // more than one 128 KiB read of long names
  for (int i = 0; i < n; ++i) {
    // Each name is 41 to 44 bytes, so the names alone take about 6000 × 44 = 264000 bytes, twice
    // the read size.
    std::string name = std::string(40, 'n') + std::to_string(i);
    test::write_file(tmp.path() / name, 0);
  }
  EXPECT_EQ(list_all(tmp.str()).size(), static_cast<size_t>(n));
}

// open_dir_at on a link to a folder must fail, and either ELOOP or ENOTDIR is accepted; a missing
// name gives ENOENT.
TEST(DirList, OpenAtNeverFollowsALink) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto parent = open_dir_path(tmp.str());
  ASSERT_TRUE(parent);
  EXPECT_TRUE(open_dir_at(parent->get(), "real"));
  auto link = open_dir_at(parent->get(), "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error() == ELOOP || link.error() == ENOTDIR) << link.error();
  EXPECT_EQ(open_dir_at(parent->get(), "absent").error(), ENOENT);
  // A root given as a link to a folder is followed.
  EXPECT_TRUE(open_dir_path((tmp.path() / "link").string()));
}

// Mounting needs privilege, so the test skips when the tmpfs mount is refused. The bind mount is
// checked only if it succeeded. "src", the bind source, is a plain folder and must not be flagged.
TEST(DirList, MountsInsideAreFlagged) {
  test::TempDir tmp;
  auto p = tmp.path();
  std::filesystem::create_directories(p / "tmpfs");
  std::filesystem::create_directories(p / "bind");
  std::filesystem::create_directories(p / "src" / "inner");
  if (::mount("kvtest", (p / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(errno);
  bool bound = ::mount((p / "src").c_str(), (p / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
  auto all = list_all(p.string());
  bool tmpfs_point = is_mount_point((p / "tmpfs").string());
  bool src_point = is_mount_point((p / "src").string());
  ::umount2((p / "tmpfs").c_str(), MNT_DETACH);
  if (bound) ::umount2((p / "bind").c_str(), MNT_DETACH);
  EXPECT_TRUE(all["tmpfs"].is_mount);
  EXPECT_FALSE(all["src"].is_mount);
  EXPECT_TRUE(tmpfs_point);
  EXPECT_FALSE(src_point);
  if (bound) {
    EXPECT_TRUE(all["bind"].is_mount);
  }
}

// Negative seconds clamp to 0; 0x100000000 is 2^32, one past the largest uint32_t, so it clamps to
// 0xFFFFFFFF.
TEST(DirList, MtimeClamp) {
  EXPECT_EQ(clamp_mtime(-5), 0u);
  EXPECT_EQ(clamp_mtime(0), 0u);
  EXPECT_EQ(clamp_mtime(1700000000), 1700000000u);
  EXPECT_EQ(clamp_mtime(0x100000000ll), 0xFFFFFFFFu);
}

// Twenty levels of 250 bytes add 20 × 251 = 5020 bytes to the temporary path, which puts it past
// 4096. open_dir_path_nofollow must still open it, and must fail on any path that ends at or
// passes through the "up" link.
TEST(DirList, FolderPastPathMaxOpensWithoutFollowingLinks) {
  test::TempDir tmp;
  // Made one level at a time: the kernel takes no whole path this long.
  const std::string piece(250, 'd');
  std::string path = tmp.path().string();
  auto cur = open_dir_path(path);
  ASSERT_TRUE(cur);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::mkdirat(cur->get(), piece.c_str(), 0755), 0);
    cur = open_dir_at(cur->get(), piece);
    ASSERT_TRUE(cur);
    path += "/" + piece;
  }
  // "up" is a link to "..", made in the deepest folder.
  ASSERT_EQ(::symlinkat("..", cur->get(), "up"), 0);
  ASSERT_GT(path.size(), 4096u);

  auto fd = open_dir_path_nofollow(path);
  ASSERT_TRUE(fd) << std::strerror(fd.error());
  auto st = stat_dir_fd(fd->get());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  EXPECT_FALSE(open_dir_path_nofollow(path + "/up"));
  EXPECT_FALSE(open_dir_path_nofollow(path + "/up/" + piece));
  EXPECT_FALSE(open_dir_path_nofollow(path + "/missing"));
  // rm walks below PATH_MAX by descriptors, as the folder's own clean-up cannot.
  EXPECT_EQ(std::system(("rm -rf " + tmp.path().string() + "/" + piece).c_str()), 0);
}

}  // namespace
}  // namespace kv::platform
