/*
 * Tests merge_into_hardlink, which turns a file holding the same bytes as a kept, opened file into
 * a hard link of it. merge opens the kept file and returns nullopt on success or else the failure
 * kind. The cases cover equal copies and odd names, mismatched content, mode or owner, another
 * file system, a read-only folder, temporary names already present, and a process killed at each
 * hook step; every refusal must leave the copy's inode and bytes unchanged.
 */
#include "platform/hardlink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixtures/as_nobody.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A failed lstat is ignored and a zeroed stat is returned.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

OpenedFile open_keep(const fs::path& p) {
  auto f = open_regular_file(p.string());
  EXPECT_TRUE(f) << p;
  // On failure, an empty OpenedFile is returned after recording the test failure.
  return f ? std::move(*f) : OpenedFile{};
}

std::optional<LinkMergeFailure::Kind> merge(const fs::path& keep, const fs::path& copy,
                                            const LinkMergeHooks& hooks = {}) {
  OpenedFile k = open_keep(keep);
  auto r = merge_into_hardlink(k, copy.string(), hooks);
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(HardlinkMerge, CopiesBecomeLinksAndRefusalsChangeNothing) {
  test::TempDir dir;
  const std::string data(300000, 'd');
  test::write_text(dir.path() / "keep", data);
  test::write_text(dir.path() / "copy", data);
  test::write_text(dir.path() / "odd\nname\xff", data);
  EXPECT_EQ(merge(dir.path() / "keep", dir.path() / "copy"), std::nullopt);
  EXPECT_EQ(merge(dir.path() / "keep", dir.path() / "odd\nname\xff"), std::nullopt);
  EXPECT_EQ(stat_of(dir.path() / "copy").st_ino, stat_of(dir.path() / "keep").st_ino);
  // keep, copy and the odd name are now three names of one inode.
  EXPECT_EQ(stat_of(dir.path() / "keep").st_nlink, 3u);
  // A successful merge leaves no "<name>.dmk-merge" temporary behind.
  EXPECT_FALSE(fs::exists(dir.path() / "copy.dmk-merge"));
  // Merging the kept file or a link of it again is a skip.
  OpenedFile k = open_keep(dir.path() / "keep");
  EXPECT_EQ(merge_into_hardlink(k, (dir.path() / "copy").string()), LinkMerged::Skipped);
  EXPECT_EQ(merge_into_hardlink(k, (dir.path() / "keep").string()), LinkMerged::Skipped);

  // "other-middle" has the same length but differs at byte 150000, and "shorter" is one byte
  // short; both give Differs. Mode 0600 against the kept 0644, or a different owner, gives Owner.
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    uid_t uid;
    LinkMergeFailure::Kind want;
  } cases[] = {
      {"other-middle", std::string(150000, 'd') + "X" + std::string(149999, 'd'), 0644, 0,
       LinkMergeFailure::Differs},
      {"shorter", std::string(299999, 'd'), 0644, 0, LinkMergeFailure::Differs},
      {"private", data, 0600, 0, LinkMergeFailure::Owner},
      {"other-owner", data, 0644, 65534, LinkMergeFailure::Owner},
  };
  ::chmod((dir.path() / "keep").c_str(), 0644);
  for (const Case& c : cases) {
    const fs::path p = dir.path() / c.name;
    test::write_text(p, c.bytes);
    ::chmod(p.c_str(), c.mode);
    // Changing the owner to uid and group 0 needs root, which these cases assert.
    ASSERT_EQ(::chown(p.c_str(), c.uid, 0), 0);
    const ino_t before = stat_of(p).st_ino;
    EXPECT_EQ(merge(dir.path() / "keep", p), c.want) << c.name;
    EXPECT_EQ(stat_of(p).st_ino, before) << c.name;
    EXPECT_EQ(test::read_text(p), c.bytes) << c.name;
  }
  // A missing copy fails at Open.
  EXPECT_EQ(merge(dir.path() / "keep", dir.path() / "missing"), LinkMergeFailure::Open);
}

// The user's own x.dmk-merge must keep its content. x.dmk-merge.1, already a link of the kept
// file, is reused and must be gone after the merge.
TEST(HardlinkMerge, AUsersTemporaryNameIsNeverOverwritten) {
  test::TempDir dir;
  test::write_text(dir.path() / "keep", "same");
  test::write_text(dir.path() / "x", "same");
  test::write_text(dir.path() / "x.dmk-merge", "the user's own file");
  // A leftover link of the kept file from a killed run is taken over.
  fs::create_hard_link(dir.path() / "keep", dir.path() / "x.dmk-merge.1");
  EXPECT_EQ(merge(dir.path() / "keep", dir.path() / "x"), std::nullopt);
  EXPECT_EQ(test::read_text(dir.path() / "x.dmk-merge"), "the user's own file");
  EXPECT_FALSE(fs::exists(dir.path() / "x.dmk-merge.1"));
  EXPECT_EQ(stat_of(dir.path() / "x").st_ino, stat_of(dir.path() / "keep").st_ino);
}

// The test is skipped unless /dev/shm is on another device. The merge must then fail with
// OtherDevice and leave the copy's bytes as they were.
TEST(HardlinkMerge, AnotherFileSystemIsRefused) {
  test::TempDir dir;
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm) || stat_of(shm).st_dev == stat_of(dir.path()).st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string name = "/dev/shm/kv-merge-XXXXXX";
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  test::write_text(dir.path() / "keep", "same");
  test::write_text(fs::path(name) / "copy", "same");
  EXPECT_EQ(merge(dir.path() / "keep", fs::path(name) / "copy"), LinkMergeFailure::OtherDevice);
  EXPECT_EQ(test::read_text(fs::path(name) / "copy"), "same");
  fs::remove_all(name);
}

// The files and "rw" are given to uid 65534, while "ro" keeps its owner with mode 0555. The
// process made by run_as_nobody therefore cannot make a link in "ro" and gets Link, but merges
// "rw/copy".
TEST(HardlinkMerge, AnOrdinaryUserMergesButNotInAReadOnlyFolder) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "ro");
  fs::create_directories(dir.path() / "rw");
  for (const char* p : {"keep", "ro/copy", "rw/copy"}) test::write_text(dir.path() / p, "same");
  for (const char* p : {"keep", "ro/copy", "rw/copy", "rw"})
    ASSERT_EQ(::chown((dir.path() / p).c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.path() / "ro").c_str(), 0555);
  auto answer = test::run_as_nobody([&] {
    auto text = [](std::optional<LinkMergeFailure::Kind> r) {
      // Each result becomes the kind as a number or "merged", so the child's two answers return as
      // one string.
      return r ? std::to_string(*r) : std::string("merged");
    };
    return text(merge(dir.path() / "keep", dir.path() / "ro/copy")) + " " +
           text(merge(dir.path() / "keep", dir.path() / "rw/copy"));
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::to_string(LinkMergeFailure::Link) + " merged");
  EXPECT_EQ(stat_of(dir.path() / "rw/copy").st_ino, stat_of(dir.path() / "keep").st_ino);
}

// A merge killed after step 2, 3 or 4 leaves every name with its bytes or a link of the kept file.
TEST(HardlinkMerge, KilledAtAnyStepLosesNothing) {
  // For each step a forked child runs the merge, and its hook calls _exit(0) on reaching that
  // step; exit code 1 would mean the step was never reached. The parent then requires every name
  // left in the folder, temporaries included, to hold the original bytes.
  for (int step : {2, 3, 4}) {
    test::TempDir dir;
    test::write_text(dir.path() / "keep", "same bytes");
    test::write_text(dir.path() / "copy", "same bytes");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LinkMergeHooks hooks{[step](int at) {
        if (at == step) ::_exit(0);
      }};
      merge(dir.path() / "keep", dir.path() / "copy", hooks);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step;
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(test::read_text(e.path()), "same bytes") << step << " " << e.path();
    EXPECT_EQ(test::read_text(dir.path() / "copy"), "same bytes") << step;
  }
}

}  // namespace
}  // namespace kv
