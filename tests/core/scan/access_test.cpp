/*
 * Tests the scan-access helpers. share_parts_of_source splits a mount source into server and
 * share. is_unc_path and unc_parts find a path's network mount from a parsed mountinfo fixture.
 * The message builders turn OS error codes into user text, and check_folder probes a folder under
 * a deadline given as seconds plus nanoseconds. The hang test swaps in a blocking probe through
 * set_folder_probe_for_tests and resets it to empty at the end, so later checks use the real probe
 * again.
 */
#include "core/scan/access.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/scan/volumes.h"
#include "fixtures/mount_fixture.h"

namespace kv {
namespace {

using namespace mountfix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Mount entries come from a fixed mountinfo text, so server and share names do not depend on the
// host.
std::vector<MountEntry> fixture_mounts() {
  return unique_mount_points(parse_mountinfo(kMountinfo));
}

// "//server/share" keeps only the first two components. "host:path" keeps the whole path as the
// share. A user@ prefix and IPv6 brackets are stripped. A source with no share or an empty host
// gives nothing.
TEST(Access, SharePartsOfMountSources) {
  struct Case {
    const char* source;
    bool has;
    const char* server;
    const char* share;
  } cases[] = {
      {"//nas/photos", true, "nas", "photos"},
      {"//nas/photos/sub", true, "nas", "photos"},
      {"//nas//photos", true, "nas", ""},
      {"//nas", false, "", ""},
      {"nas:/export/photos", true, "nas", "/export/photos"},
      {"ann@host:/data", true, "host", "/data"},
      {"[fe80::1]:/export", true, "fe80::1", "/export"},
      {"hostshare", false, "", ""},
      {":/x", false, "", ""},
  };
  for (const Case& c : cases) {
    auto p = share_parts_of_source(c.source);
    ASSERT_EQ(p.has_value(), c.has) << c.source;
    if (!p) continue;
    EXPECT_EQ(p->server, c.server) << c.source;
    EXPECT_EQ(p->share, c.share) << c.source;
  }
}

// Repeated and trailing slashes still resolve to the network mount. A local removable mount has no
// server parts.
TEST(Access, SharePathsAreThoseOnNetworkMounts) {
  auto mounts = fixture_mounts();
  EXPECT_TRUE(is_unc_path("/mnt/nas/2024", mounts));
  EXPECT_TRUE(is_unc_path("/mnt/share", mounts));
  EXPECT_TRUE(is_unc_path("/mnt/share//docs/", mounts));
  EXPECT_FALSE(is_unc_path("/home/ann", mounts));
  EXPECT_FALSE(is_unc_path("", mounts));
  auto p = unc_parts("/mnt/share/docs/a", mounts);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->server, "server");
  EXPECT_EQ(p->share, "public");
  EXPECT_FALSE(unc_parts("/media/usb stick", mounts).has_value());
}

// A local mount is named by its mount point and a network mount by its server. A path under no
// known mount is named by itself.
TEST(Access, TimeoutMessageNamesTheDriveOrTheServer) {
  auto mounts = fixture_mounts();
  EXPECT_EQ(
      access_timeout_message("/media/usb stick/photos", 3, mounts),
      "「/media/usb stick」3 秒內沒有回應，可能已斷線或關機。請確認網路後再試；這段時間不會影響其他磁碟。");
  EXPECT_EQ(access_timeout_message("/mnt/nas/photos", 8, mounts),
            "「nas」8 秒內沒有回應，可能已斷線或關機。請確認網路後再試；這段時間不會影響其他磁碟。");
  EXPECT_EQ(access_timeout_message("photos", 3, mounts),
            "「photos」3 秒內沒有回應，可能已斷線或關機。請確認網路後再試；這段時間不會影響其他磁碟。");
}

// Codes 2 and 3 share the not-found row. Code 5 reads differently on a network share. Code 67
// names the mount's share part, which for nas is its export path. Unknown codes fall back to the
// given text.
TEST(Access, EveryMessageRow) {
  auto mounts = fixture_mounts();
  const std::string local = "/home/ann/photos", share = "/mnt/share/private", nas = "/mnt/nas/x";
  struct Case {
    std::string path;
    int code;
    std::string want;
  } cases[] = {
      {local, 2, "找不到「/home/ann/photos」。它可能已被移動或刪除，或磁碟已拔除。請確認路徑後再試。"},
      {local, 3, "找不到「/home/ann/photos」。它可能已被移動或刪除，或磁碟已拔除。請確認路徑後再試。"},
      {local, 5,
       "沒有權限讀取「/home/ann/"
       "photos」。可以改掃描它裡面你有權限的資料夾，或在設定按「用系統管理員身分重新開啟」。"},
      {share, 5,
       "你的帳號沒有讀取「/mnt/share/"
       "private」的權限。請向管理這台伺服器的人要讀取權限，或改掃描你有權限的資料夾。"},
      {local, 21, "「/home/ann/photos」所在的磁碟還沒準備好（例如讀卡機裡沒有卡片）。放好後再試。"},
      {nas, 67, "伺服器「nas」上找不到「/export/photos」這個共用資料夾。請檢查名稱是否打錯。"},
      {share, 67, "伺服器「server」上找不到「public」這個共用資料夾。請檢查名稱是否打錯。"},
      {local, 53, "連不上伺服器「」。請確認這台電腦有連上網路、伺服器有開機，再試一次。"},
      {share, 1326,
       "需要先登入伺服器「server」。請在檔案管理員打開一次「/mnt/share/private」並輸入帳號密碼，再回來掃描。"},
      {local, 1117, "無法讀取「/home/ann/photos」：the text（錯誤碼 0）"},
      {local, 0, "無法讀取「/home/ann/photos」：the text（錯誤碼 0）"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(access_message_for_code(c.path, c.code, "the text", mounts), c.want) << c.code;
  // Each of these codes gives the same server-unreachable row, naming the server from the mount.
  for (int code : {51, 53, 59, 64, 1222, 1231, 1232})
    EXPECT_EQ(access_message_for_code(nas, code, "", mounts),
              "連不上伺服器「nas」。請確認這台電腦有連上網路、伺服器有開機，再試一次。")
        << code;
  for (int code : {86, 1219, 1326, 1385, 1907, 1909})
    EXPECT_EQ(access_message_for_code(nas, code, "", mounts),
              "需要先登入伺服器「nas」。請在檔案管理員打開一次「/mnt/nas/x」並輸入帳號密碼，再回來掃描。")
        << code;
}

// Errno values go through the same rows. An unmapped errno falls back to the system's description.
TEST(Access, ErrnoPicksTheRow) {
  auto mounts = fixture_mounts();
  EXPECT_EQ(access_error_message("/mnt/nas/x", os_error(EHOSTUNREACH), mounts),
            "連不上伺服器「nas」。請確認這台電腦有連上網路、伺服器有開機，再試一次。");
  EXPECT_EQ(access_error_message("/media/card", os_error(ENOMEDIUM), mounts),
            "「/media/card」所在的磁碟還沒準備好（例如讀卡機裡沒有卡片）。放好後再試。");
  EXPECT_EQ(access_error_message("/x", os_error(EOVERFLOW), mounts),
            "無法讀取「/x」：Value too large for defined data type (os error 75)（錯誤碼 75）");
  // An error without a code shows its own description.
  EXPECT_EQ(access_error_message("/x", OsError{0, "broken pipe of thought"}, mounts),
            "無法讀取「/x」：broken pipe of thought（錯誤碼 0）");
}

TEST(CheckFolder, FolderFileAndMissingPath) {
  TempDir tmp;
  std::string folder = tmp.path.string();
  std::string file = (tmp.path / "f.txt").string();
  std::ofstream(file) << "x";
  fs::create_directory(tmp.path / "sub");
  fs::create_symlink(tmp.path / "sub", tmp.path / "link");
  // nullopt means the path is a readable folder. Here the deadline is 3 seconds and 0 nanoseconds.
  EXPECT_EQ(check_folder(folder, 3, 0), std::nullopt);
  EXPECT_EQ(check_folder((tmp.path / "link").string(), 3, 0), std::nullopt);  // links are followed
  EXPECT_EQ(check_folder(file, 3, 0), "「" + file + "」是檔案，不是資料夾。請選擇資料夾。");
  std::string missing = folder + "/gone";
  EXPECT_EQ(check_folder(missing, 3, 0),
            "找不到「" + missing + "」。它可能已被移動或刪除，或磁碟已拔除。請確認路徑後再試。");
  std::string below_file = file + "/x";  // ENOTDIR
  EXPECT_EQ(check_folder(below_file, 3, 0),
            "找不到「" + below_file + "」。它可能已被移動或刪除，或磁碟已拔除。請確認路徑後再試。");
}

// The check runs in a forked child that drops to user and group 65534, so root's ability to bypass
// permissions does not hide the refusal. The changed ids stay in the child and never reach the
// test process.
TEST(CheckFolder, UnreadableFolderAsAnOrdinaryUser) {
  TempDir tmp;
  fs::path locked = tmp.path / "locked";
  fs::create_directory(locked);
  ::chmod(tmp.path.c_str(), 0711);  // the user may pass through but not read "locked"
  ::chmod(locked.c_str(), 0700);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Exit code 2 means the privileges could not be dropped. The parent turns that into a skip
    // instead of a failure.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    auto msg = check_folder(locked.string(), 3, 0);
    std::string out = msg.value_or("<none>");
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "沒有權限讀取「" + locked.string() +
                     "」。可以改掃描它裡面你有權限的資料夾，或在設定按「用系統管理員身分重新開啟」。");
}

// A folder probe that blocks until released.
struct HangingProbe {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  int finished = 0;

  static std::shared_ptr<HangingProbe> install() {
    auto p = std::make_shared<HangingProbe>();
    // The lambda holds the shared_ptr, so the object stays alive while a probe thread is still
    // blocked after the test has moved on.
    set_folder_probe_for_tests([p](const std::string&) -> FolderProbeOutcome {
      std::unique_lock lk(p->m);
      ++p->calls;
      // The 20-second cap ends the wait on its own if a probe is never released.
      p->cv.wait_for(lk, 20s, [&] { return p->released; });
      ++p->finished;
      // Wakes release_and_drain, which waits for finished to catch up with calls.
      p->cv.notify_all();
      return IsFolder{};
    });
    return p;
  }
  int call_count() {
    std::lock_guard lk(m);
    return calls;
  }
  // Releases every probe and waits (bounded) until they have all returned.
  void release_and_drain() {
    std::unique_lock lk(m);
    released = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return finished == calls; });
  }
};

TEST(CheckFolder, HungProbeTimesOutAndLaterChecksDoNotPileUp) {
  TempDir tmp;
  auto probe = HangingProbe::install();
  std::string path = tmp.path.string();
  // The timeout message names the volume key of the path, so the same text is expected for any
  // folder on it.
  std::string label = volume_key(path);
  std::string timeout =
      "「" + label + "」1 秒內沒有回應，可能已斷線或關機。請確認網路後再試；這段時間不會影響其他磁碟。";
  // A deadline under one second still names one second.
  EXPECT_EQ(check_folder(path, 0, 200'000'000), timeout);
  // The first check started one probe, which is still blocked.
  EXPECT_EQ(probe->call_count(), 1);
  // While it hangs, a check of the same volume answers at once without another probe thread.
  fs::create_directory(tmp.path / "other");
  // A second folder on the same volume gets the timeout text at once, and no new probe is started.
  EXPECT_EQ(check_folder((tmp.path / "other").string(), 1, 0), timeout);
  EXPECT_EQ(probe->call_count(), 1);
  probe->release_and_drain();
  // Polls for up to 400 × 5 ms, which is 2 seconds, for the hung probe to leave the in-flight
  // count.
  for (int i = 0; i < 400 && folder_probes_in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
  // Once the hung probe has returned, the volume is probed again.
  EXPECT_EQ(check_folder(path, 3, 0), std::nullopt);
  EXPECT_EQ(probe->call_count(), 2);
  // Restores the real probe so later tests are not blocked by this fixture.
  set_folder_probe_for_tests({});
}

TEST(CheckFolder, DeadlineForLocalFolders) {
  TempDir tmp;
  // A local folder gets a 3-second deadline, and 8 seconds when the second argument is true.
  EXPECT_EQ(folder_check_deadline(tmp.path.string(), false), 3s);
  EXPECT_EQ(folder_check_deadline(tmp.path.string(), true), 8s);
}

}  // namespace
}  // namespace kv
