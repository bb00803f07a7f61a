/*
 * Tests move_folder, which copies a folder to another filesystem, checks each copy, and leaves a
 * junction at the old path pointing to the new one, and move_back_folder, which reverses this. The
 * MoveEngine fixture mounts a 256 MB tmpfs under tmp/far so the destination lies on a different
 * filesystem from the source, and skips the tests when mounting is refused. Staging folders ending
 * in .dmk-partial, .dmk-moving and .dmk-back must be gone after a clean run, and every refusal,
 * cancel or failed check must leave the source in place.
 */
#include "core/ops/move.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ops/junctions.h"
#include "core/scan/volumes.h"
#include "fixtures/temp_tree.h"
#include "fixtures/tmpfs_mount.h"
#include "platform/fs.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Lowercase hex, two digits per byte, giving the 64-character form that b3sum prints for a 32-byte
// digest.
std::string hex(const std::array<uint8_t, 32>& d) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}

class MoveEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    mount = std::make_unique<test::TmpfsMount>(tmp.path() / "far", "size=256m");
    if (!mount->ok()) GTEST_SKIP() << "mounting a tmpfs is refused here: " << mount->why();
  }
  test::TempDir tmp;
  std::unique_ptr<test::TmpfsMount> mount;
  fs::path src = tmp.path() / "home/Photos";
  fs::path dest = tmp.path() / "far/Korvelund 搬過來的資料夾/Photos";
  MoveProgress progress;
};

TEST_F(MoveEngine, MovesVerifiedAndBringsBack) {
  // A newline, a leading dash and an invalid UTF-8 byte in the names check name handling, and the
  // empty folders check that folders without files are recreated.
  test::write_file(src / "big.bin", 3 << 20, 'b');
  test::write_text(src / "new\nline.txt", "nl");
  test::write_text(src / "-rf", "dash");
  test::write_text(src / "sub/bad\xff.txt", "invalid name");
  fs::create_directories(src / "empty/inner");
  ::chmod((src / "-rf").c_str(), 0640);
  // Mode 0640 and an mtime of 1000000000 are set here and checked at the destination.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (src / "big.bin").c_str(), old_times, 0);
  std::map<std::string, std::string> sums;
  // Reference digests come from the external b3sum tool; its first 64 characters are compared with
  // blake3_file below.
  for (const char* rel : {"big.bin", "new\nline.txt", "-rf", "sub/bad\xff.txt"})
    sums[rel] =
        test::run_command("b3sum --no-names " + test::shell_quote((src / rel).string())).substr(0, 64);

  auto moved = move_folder(src.string(), dest.string(), progress);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->files, 4u);
  // 3 MiB plus 2, 4 and 12 bytes for the three text files; empty folders add no files.
  EXPECT_EQ(moved->bytes, (3u << 20) + 2 + 4 + 12);
  EXPECT_TRUE(moved->left_behind.empty());
  EXPECT_EQ(progress.stage.load(), 5);
  EXPECT_EQ(junction_target(src.string()), dest.string());
  EXPECT_FALSE(fs::exists(src.string() + ".dmk-moving"));
  EXPECT_FALSE(fs::exists(dest.string() + ".dmk-partial"));
  for (const auto& [rel, sum] : sums) {
    auto h = blake3_file((dest / rel).string());
    ASSERT_TRUE(h) << rel;
    EXPECT_EQ(hex(*h), sum) << rel;
  }
  EXPECT_TRUE(fs::is_directory(dest / "empty/inner"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "-rf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dest / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  MoveProgress back_progress;
  auto back = move_back_folder(src.string(), back_progress);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->from, dest.string());
  // symlink_status makes sure src is a real folder again, not a junction; a second move-back then
  // fails for that reason.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
  EXPECT_EQ(test::read_text(src / "sub/bad\xff.txt"), "invalid name");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(src.string() + ".dmk-back"));

  EXPECT_EQ(move_back_folder(src.string(), back_progress).error(), "這不是搬過的資料夾（不是捷徑）。");
}

TEST_F(MoveEngine, RefusalsChangeNothing) {
  test::write_text(tmp.path() / "outside/x", "x");
  test::write_text(src / "a.txt", "a");
  fs::create_directory_symlink(tmp.path() / "outside", src / "sub-link");
  // Each attempt below must be refused before any change: an inner symlink, a FIFO, a target on
  // the source's disk, an unrecordable name, an existing target, and a file instead of a folder.
  auto r = move_folder(src.string(), dest.string(), progress);
  EXPECT_EQ(r.error(),
            "裡面有捷徑資料夾或連結（" + (src / "sub-link").string() + "），為了安全不搬這個資料夾。");
  fs::remove(src / "sub-link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(move_folder(src.string(), dest.string(), progress).error(),
            "裡面有特殊檔案（" + (src / "pipe").string() + "），為了安全不搬這個資料夾。");
  fs::remove(src / "pipe");
  EXPECT_EQ(move_folder(src.string(), (tmp.path() / "home/elsewhere").string(), progress).error(),
            "目標在同一顆磁碟上，搬過去不會多出空間。");
  fs::create_directories(tmp.path() / "home/bad\xff");
  EXPECT_EQ(move_folder((tmp.path() / "home/bad\xff").string(), dest.string(), progress).error(),
            "這個資料夾的名稱含有無法記錄的字元，為了安全不搬。");
  fs::create_directories(dest);
  EXPECT_EQ(move_folder(src.string(), dest.string(), progress).error(),
            "目標「" + dest.string() + "」已經存在。");
  EXPECT_EQ(move_folder((src / "a.txt").string(), (dest / "x").string(), progress).error(), "只能搬資料夾。");
  EXPECT_EQ(test::read_text(src / "a.txt"), "a");
}

TEST_F(MoveEngine, CancelAChangedCopyAndAnOpenFileLeaveTheSourceAlone) {
  test::write_text(src / "a.txt", "aaaa");
  test::write_text(src / "b.txt", "bbbb");
  // cancel is set before the call, so the move stops at once and no partial copy stays.
  progress.cancel = true;
  EXPECT_EQ(move_folder(src.string(), dest.string(), progress).error(), "已取消，原資料夾沒有任何變動。");
  EXPECT_FALSE(fs::exists(dest.string() + ".dmk-partial"));

  MoveProgress p2;
  // The hook runs at each named step; at verify it rewrites a copied file with the same length,
  // which only the checksum catches.
  MoveStepHook tamper = [&](std::string_view step) {
    if (step == "verify") test::write_text(dest.string() + ".dmk-partial/b.txt", "bbbX");
  };
  EXPECT_EQ(move_folder(src.string(), dest.string(), p2, tamper).error(),
            "「b.txt」複製後內容不一致（內容檢查碼不同），已停止。");
  // This rewrite changes the length and is caught by the size check; both failures remove the
  // partial copy.
  MoveStepHook grow = [&](std::string_view step) {
    if (step == "verify") test::write_text(dest.string() + ".dmk-partial/a.txt", "longer");
  };
  MoveProgress p3;
  EXPECT_EQ(move_folder(src.string(), dest.string(), p3, grow).error(),
            "「a.txt」複製後大小不一致，已停止。");
  EXPECT_FALSE(fs::exists(dest.string() + ".dmk-partial"));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The child opens a.txt and reports over the pipe, so the move starts only once the file is held
  // open.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((src / "a.txt").c_str(), O_RDONLY);
    char c = fd >= 0 ? 1 : 0;
    if (::write(p[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  MoveProgress p4;
  auto r = move_folder(src.string(), dest.string(), p4);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.error(), "這些檔案正在被其他程式使用：" + (src / "a.txt").string() +
                           "。請先關閉那些程式；原資料夾沒有任何變動。");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
  EXPECT_FALSE(fs::exists(dest.string() + ".dmk-partial"));
}

TEST_F(MoveEngine, ImmutableFilesStayBehindAndTheMoveStillSucceeds) {
  for (int i = 0; i < 21; ++i) test::write_text(src / ("f" + std::to_string(i)), "x");
  int status = 0;
  // Probe with f0 first and skip where the immutable flag is not supported.
  test::run_command("chattr +i " + test::shell_quote((src / "f0").string()) + " 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "chattr +i is not supported here";
  for (int i = 1; i < 21; ++i)
    test::run_command("chattr +i " + test::shell_quote((src / ("f" + std::to_string(i))).string()));
  auto moved = move_folder(src.string(), dest.string(), progress);
  // Clear the flag on the renamed source tree so the temporary folder can be removed.
  test::run_command("chattr -R -i " + test::shell_quote(src.string() + ".dmk-moving") + " 2>/dev/null");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->left_behind.size(), 20u);
  EXPECT_EQ(test::read_text(dest / "f7"), "x");
}

TEST(MoveTargets, DestinationNamesAndAmounts) {
  test::TempDir d;
  EXPECT_EQ(move_dest_base(std::nullopt, "/nonexistent-mount", "Photos"),
            "/nonexistent-mount/Korvelund 搬過來的資料夾/Photos");
  fs::create_directories(d.path() / "base/Photos");
  // Photos and Photos (2) exist, so a base on that mount yields the first free name, Photos (3).
  fs::create_directories(d.path() / "base/Photos (2)");
  // --move-base counts only when it lies on that mount.
  EXPECT_EQ(move_dest_base((d.path() / "base").string(), volume_key(d.str()), "Photos"),
            (d.path() / "base/Photos (3)").string());
  // 1610612736 bytes is 1.5 × 2^30, printed with one decimal; a missing folder counts as -1
  // entries.
  EXPECT_EQ(gib_text(1610612736), "1.5");
  EXPECT_EQ(gib_text(0), "0.0");
  EXPECT_EQ(count_dir_entries((d.path() / "none").string()), -1);
  EXPECT_EQ(count_dir_entries((d.path() / "base").string()), 2);
}

}  // namespace
}  // namespace kv
