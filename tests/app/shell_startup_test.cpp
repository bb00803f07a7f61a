/*
 * Tests what runs before the window exists. That covers recognising the update-helper call,
 * reopening closed standard descriptors, the environment set from the launch arguments, the
 * process age, and clearing the folder left behind by an update. Tests that change process-wide
 * state, such as closing descriptors or switching user, do it in a forked child. The child reports
 * back through its exit status or a pipe. The StartupEnvironment fixture clears its four variables
 * before and after each test, and the table-driven test calls SetUp again for each case so one
 * case cannot leak into the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/support.h"

namespace fs = std::filesystem;

namespace kv::app {
namespace {

using test::TempDir;
using test::write_text;

// Returns nullopt for an unset variable, which keeps it distinct from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(UpdateHelperCall, NeedsTheExactShape) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool helper;
    V passed_on;
  };
  // The helper flag must be the first argument and match exactly, including case. It must be
  // followed by the installer, the program and "--". Whatever follows "--" is passed on. Any other
  // token in place of "--", or no fourth argument at all, means no helper call.
  const Case cases[] = {
      {{"--korvelund-update-helper", "/t/setup", "/opt/k", "--"}, true, {}},
      {{"--korvelund-update-helper", "/t/setup", "/opt/k", "--", "--scan", "/"}, true, {"--scan", "/"}},
      {{"--korvelund-update-helper", "/t/setup", "/opt/k", "-x"}, false, {}},
      {{"--korvelund-update-helper", "/t/setup", "/opt/k"}, false, {}},
      {{"--Korvelund-update-helper", "/t/setup", "/opt/k", "--"}, false, {}},
      {{"--scan", "--korvelund-update-helper", "/t/setup", "/opt/k", "--"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto call = update_helper_call(c.args);
    ASSERT_EQ(call.has_value(), c.helper);
    if (!call) continue;
    EXPECT_EQ(call->installer, "/t/setup");
    EXPECT_EQ(call->program, "/opt/k");
    EXPECT_EQ(call->args, c.passed_on);
  }
}

TEST(UpdateHelperMain, WritesNothing) {
  test::StderrCapture capture;
  // The helper must write nothing to stderr for this handover.
  update_helper_main(UpdateHandOver{"/t/setup", "/opt/k", {"--scan", "/"}});
  EXPECT_EQ(capture.text(), "");
}

TEST(StandardDescriptors, AClosedOneIsOpenedOnDevNull) {
  // In a child: closing fd 2 there leaves the test's own output alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(2);
    ::close(0);
    // The descriptors are closed first, so the call has to open 0 and 2 again.
    claim_standard_descriptors();
    struct stat null_st {
    }, st0{}, st2{};
    ::stat("/dev/null", &null_st);
    // Compares device numbers with those of /dev/null and requires fd 2 to be a character device.
    bool ok = ::fstat(0, &st0) == 0 && ::fstat(2, &st2) == 0 && st0.st_rdev == null_st.st_rdev &&
              st2.st_rdev == null_st.st_rdev && S_ISCHR(st2.st_mode);
    // The next descriptor opened is no standard one.
    int next = ::open("/dev/null", O_RDONLY);
    ::_exit(ok && next > 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 means every check in the child passed. The status value is printed to help
  // diagnose a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class StartupEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : names) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : names) unsetenv(n);
  }
  // These are the variables startup may set. Clearing them keeps the outer environment out of
  // every case.
  static constexpr const char* names[] = {"KORVELUND_DATA_DIR", "DALE_MARK_DATA_DIR",
                                          "WEBVIEW2_USER_DATA_FOLDER", "DALE_MARK_NO_FFMPEG"};
  TempDir dir;
};

TEST_F(StartupEnvironment, DataDirSwitch) {
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> data_dir;
  };
  // No flag and a flag without a value both leave the variable unset. The first of two flags wins.
  // The flag still counts after other arguments. The --data-dir=path form is not recognised.
  const Case cases[] = {
      {{"k"}, std::nullopt},
      {{"k", "--data-dir"}, std::nullopt},
      {{"k", "--data-dir", a}, a},
      {{"k", "--data-dir", a, "--data-dir", b}, a},
      {{"k", "--scan", "/", "--data-dir", b}, b},
      {{"k", "--data-dir=" + a}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // One fixture instance runs every case, so the variables are cleared again here.
    SetUp();
    apply_startup_environment(c.args);
    EXPECT_EQ(env("KORVELUND_DATA_DIR"), c.data_dir);
    if (c.data_dir) {
      // The webview variable is the data folder plus /webview, and that folder is created.
      EXPECT_EQ(env("WEBVIEW2_USER_DATA_FOLDER"), *c.data_dir + "/webview");
      EXPECT_TRUE(fs::is_directory(*c.data_dir + "/webview"));
    } else {
      EXPECT_EQ(env("WEBVIEW2_USER_DATA_FOLDER"), std::nullopt);
    }
  }
}

TEST_F(StartupEnvironment, OlderOverrideIsCarriedOnUnderTheNewName) {
  const std::string d = dir.path() + "/old";
  // Only the older variable is set, so its value must be copied into the current one.
  setenv("DALE_MARK_DATA_DIR", d.c_str(), 1);
  apply_startup_environment(std::vector<std::string>{"k"});
  EXPECT_EQ(env("KORVELUND_DATA_DIR"), d);
  EXPECT_EQ(env("WEBVIEW2_USER_DATA_FOLDER"), d + "/webview");
  EXPECT_TRUE(fs::is_directory(d + "/webview"));
}

TEST_F(StartupEnvironment, EmptyDataDirLeavesTheOlderOverride) {
  const std::string d = dir.path() + "/old";
  setenv("DALE_MARK_DATA_DIR", d.c_str(), 1);
  // An empty value for the flag is ignored and the older override stays in effect.
  apply_startup_environment(std::vector<std::string>{"k", "--data-dir", ""});
  EXPECT_EQ(env("KORVELUND_DATA_DIR"), d);
}

TEST_F(StartupEnvironment, WebviewFolderNamedEvenWhenItCannotBeMade) {
  const std::string d = dir.path() + "/plain-file";
  // The data path is an ordinary file, so no webview folder can be made inside it. The variable is
  // still set.
  write_text(d, "x");
  apply_startup_environment(std::vector<std::string>{"k", "--data-dir", d});
  EXPECT_EQ(env("KORVELUND_DATA_DIR"), d);
  EXPECT_EQ(env("WEBVIEW2_USER_DATA_FOLDER"), d + "/webview");
}

TEST_F(StartupEnvironment, NoFfmpegSwitch) {
  apply_startup_environment(std::vector<std::string>{"k", "--scan", "/"});
  EXPECT_EQ(env("DALE_MARK_NO_FFMPEG"), std::nullopt);
  // The flag is recognised even where a scan path would go, and it sets the variable to "1".
  apply_startup_environment(std::vector<std::string>{"k", "--scan", "--no-ffmpeg"});
  EXPECT_EQ(env("DALE_MARK_NO_FFMPEG"), "1");
}

TEST(CreationDelay, IsAPlausibleTime) {
  double ms = creation_delay_ms();
  EXPECT_GE(ms, 0);
  // The upper bound is 600000 ms, which is ten minutes.
  EXPECT_LT(ms, 600000) << "a test process is not ten minutes old";
}

TEST(LeftoverUpdateFolder, LivesInThePrivateTemporaryFolder) {
  TempDir dir;
  // Redirecting TMPDIR makes the result land under the test's own folder.
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto folder = update_temp_folder();
  unsetenv("TMPDIR");
  ASSERT_TRUE(folder);
  // The per-user folder is named with the effective uid, so a uid of 1000 gives a folder name
  // ending in -1000.
  EXPECT_EQ(*folder, dir.path() + "/korvelund-" + std::to_string(geteuid()) + "/Korvelund-update");
}

TEST(LeftoverUpdateFolder, RemovedWithItsContent) {
  TempDir dir;
  const fs::path folder = dir / "Korvelund-update";
  write_text(folder / "setup.bin", std::string(100, 'x'));
  write_text(folder / "part" / "chunk", "0123456789");
  EXPECT_TRUE(remove_leftover_update_folder(folder.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  // Calling again when nothing is there also reports success.
  EXPECT_TRUE(remove_leftover_update_folder(folder.string())) << "nothing there is fine";
}

TEST(LeftoverUpdateFolder, ALiveProcessKeepsItsAttemptFolder) {
  TempDir dir;
  const fs::path folder = dir / "Korvelund-update";
  // The live child sleeps 5 s. The dead child exits at once and is reaped, so its pid names no
  // running process.
  pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::sleep(5);
    ::_exit(0);
  }
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status;
  ::waitpid(dead, &status, 0);
  // Attempt folders begin with a pid. The one for the live pid must survive, while the one for the
  // exited pid is removed.
  const std::string live_name = std::to_string(live) + "-1-0", dead_name = std::to_string(dead) + "-1-0";
  write_text(folder / live_name / "Korvelund-setup", "downloading");
  write_text(folder / dead_name / "Korvelund-setup", "left over");
  // The call reports success even though it kept the live attempt folder.
  EXPECT_TRUE(remove_leftover_update_folder(folder.string()));
  EXPECT_TRUE(fs::exists(folder / live_name / "Korvelund-setup"));
  EXPECT_FALSE(fs::exists(folder / dead_name));
  ::kill(live, SIGKILL);
  ::waitpid(live, &status, 0);
  // Once the live child is killed and reaped, its folder goes too, along with the parent folder.
  EXPECT_TRUE(remove_leftover_update_folder(folder.string()));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(LeftoverUpdateFolder, ALinkIsRemovedNotFollowed) {
  TempDir dir;
  const fs::path target = dir / "precious";
  write_text(target / "keep.txt", "keep");
  const fs::path folder = dir / "Korvelund-update";
  // The update folder is a symlink to a directory. Removal deletes only the link and leaves the
  // target's contents.
  fs::create_directory_symlink(target, folder);
  EXPECT_TRUE(remove_leftover_update_folder(folder.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST(LeftoverUpdateFolder, FailedRemovalIsTriedOnceMoreLater) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path folder = dir / "Korvelund-update";
  write_text(folder / "held" / "setup.bin", "setup");

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ordinary user cannot empty root's folder: the first removal fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The 500 ms argument sets when the second attempt runs. The child sleeps 3 s so that attempt
    // happens before it exits.
    char first = remove_leftover_update_folder(folder.string(), std::chrono::milliseconds(500)) ? 'y' : 'n';
    (void)!::write(pipefd[1], &first, 1);
    ::sleep(3);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char first = 0;
  // Blocks until the child has written its first result.
  ASSERT_EQ(::read(pipefd[0], &first, 1), 1);
  ::close(pipefd[0]);
  EXPECT_EQ(first, 'n');
  EXPECT_TRUE(fs::exists(folder / "held"));
  // Whatever held the folder lets go before the retry comes.
  for (const auto& p : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(p.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // After the child exits, the folder must be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the retry removed it";
}

}  // namespace
}  // namespace kv::app
