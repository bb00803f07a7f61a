/*
 * Checks the process helpers with small shell scripts in temporary folders whose exit codes,
 * output and children are known. start_elevated must map how the asking program ends to an
 * ElevatedStart value and pass arguments without a shell line. shell_open runs whatever xdg-open
 * PATH finds. user_temp_dir must refuse a folder others can change or a link in its place.
 * run_capture returns standard output or a CaptureStop, and each stop must also end the program's
 * own children.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"
#include "platform/process.h"
#include "platform/usertemp.h"

namespace fs = std::filesystem;

namespace kv {
namespace {

using test::EnvVar;

// Prefixes the shell line and marks the file 0755 so it can be run directly by its path.
void write_script(const fs::path& p, const std::string& body) {
  test::write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(ElevatedStart, TellsAHandOverFromARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ElevatedStart want;
  };
  // The table pins the mapping: exit 126 or 127 and death by signal mean Refused, another exit or
  // a program still running mean Started, and a program that cannot be started means Missing.
  const Case cases[] = {
      {"dismissed (126)", {"sh", "-c", "exit 126"}, ElevatedStart::Refused},
      {"not authorised (127)", {"sh", "-c", "exit 127"}, ElevatedStart::Refused},
      {"handed over to the program", {"sh", "-c", "exec sleep 1"}, ElevatedStart::Started},
      {"the program ran and ended", {"sh", "-c", "exit 0"}, ElevatedStart::Started},
      {"killed while asking", {"sh", "-c", "kill -9 $$"}, ElevatedStart::Refused},
      {"asking program missing", {"/nonexistent/pkexec", "/bin/true"}, ElevatedStart::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_elevated(c.argv), c.want);
  }
}

TEST(ElevatedStart, ArgumentsArriveUnchanged) {
  test::TempDir dir;
  fs::path out = dir.path() / "args";
  // Quotes, blanks, a trailing backslash and a leading dash reach the program as they are: no shell line.
  const std::vector<std::string> args = {"--scan", "C:\\ a \"b\" $HOME `x` \\", "-n"};
  // sh -c takes the next word "sh" as $0, so the appended arguments become $1 onward and printf
  // writes each on its own line; exec sleep 1 keeps the process alive so the start counts as a
  // hand-over.
  std::vector<std::string> argv = {
      "sh", "-c", "printf '%s\\n' \"$@\" > " + test::shell_quote(out.string()) + "; exec sleep 1", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(start_elevated(argv), ElevatedStart::Started);
  std::string want;
  // Expected file text: each argument followed by a newline, as printf '%s\n' writes it.
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(test::read_text(out), want);
}

TEST(ShellOpen, ReportsTheOpenersAnswer) {
  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::path seen = dir.path() / "seen";
  // The fake opener records its first argument and exits 4 for any path containing "bad", 0
  // otherwise.
  write_script(bin / "xdg-open", "printf '%s' \"$1\" > " + test::shell_quote(seen.string()) +
                                     "\ncase \"$1\" in *bad*) exit 4;; esac\nexit 0");
  // PATH holds only bin, so shell_open can find only this script.
  EnvVar path("PATH", bin.string());

  ASSERT_TRUE(shell_open("/data/my folder"));
  EXPECT_EQ(test::read_text(seen), "/data/my folder");

  auto bad = shell_open("/data/bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "無法開啟這個項目");

  fs::remove(bin / "xdg-open");
  auto missing = shell_open("/data");
  ASSERT_FALSE(missing);
  // Once the opener is gone, the error text matches that of a refusing opener.
  EXPECT_EQ(missing.error(), "無法開啟這個項目");
}

TEST(OwnExecutable, IsThisProgram) {
  auto exe = own_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  // equivalent compares file identity, so any spelling of the same file passes.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

TEST(UserTempDir, PrivateToTheUser) {
  test::TempDir dir;
  // TMPDIR ends in a slash, and the expected path has only one slash there, so the helper must
  // join them without a doubled slash.
  EnvVar tmp("TMPDIR", dir.str() + "/");
  // The folder name carries the effective user id, e.g. korvelund-1000 for euid 1000.
  const fs::path mine = dir.path() / ("korvelund-" + std::to_string(geteuid()));

  auto made = user_temp_dir();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, mine.string());
  struct stat st;
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(user_temp_dir());  // an existing private folder is used again

  ::chmod(mine.c_str(), 0777);
  EXPECT_FALSE(user_temp_dir()) << "a folder others may write into";
  ::chmod(mine.c_str(), 0700);

  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(user_temp_dir()) << "another account's folder";

  fs::remove(mine);
  fs::create_directories(dir.path() / "elsewhere");
  // The same name now holds a directory link; user_temp_dir must refuse it whatever the target's
  // mode.
  fs::create_directory_symlink(dir.path() / "elsewhere", mine);
  EXPECT_FALSE(user_temp_dir()) << "a link planted in its place";
}

// Whether a process still runs (a zombie awaiting its reaper counts as ended).
bool process_alive(pid_t pid) {
  // A stat line reads "pid (name) state ...", and the name may hold blanks or ')', so the last ')'
  // marks its end and the state letter sits two characters later; an empty text gives npos and so
  // false.
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunCapture, AnswersStandardOutputOnly) {
  test::TempDir dir;
  const fs::path tool = dir.path() / "tool";
  // Standard input is empty, standard error goes nowhere, the exit code does not matter.
  write_script(tool, "cat; printf '%s|' \"$@\"; echo noise >&2; exit 3");
  // One argument holds a blank and one is empty; each is printed with a trailing "|", so the empty
  // one shows as "||".
  auto out = run_capture({tool.string(), "a b", "", "-x"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a b||-x|");

  EXPECT_EQ(run_capture({"tool"}).error(), CaptureStop::NotStarted) << "not an absolute path";
  EXPECT_EQ(run_capture({(dir.path() / "missing").string()}).error(), CaptureStop::NotStarted);
  // An empty argument list starts nothing either.
  EXPECT_EQ(run_capture({}).error(), CaptureStop::NotStarted);
}

TEST(RunCapture, DeadlineCancelAndCapEndTheWholeGroup) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    CaptureStop want;
  };
  // Each script writes the pid of its background sleep here so the test can check afterwards that
  // this grandchild ended too.
  const std::string pid_file = test::shell_quote((dir.path() / "pid").string());
  const Case cases[] = {
      {"hangs with output open", "sleep 30 & echo $! > " + pid_file + "; wait", CaptureStop::TimedOut},
      {"closes its output, then hangs", "exec >&-; sleep 30 & echo $! > " + pid_file + "; wait",
       CaptureStop::TimedOut},
      {"cancelled", "sleep 30 & echo $! > " + pid_file + "; wait", CaptureStop::Cancelled},
      {"writes past the cap", "sleep 30 & echo $! > " + pid_file + "; head -c 5000 /dev/zero; wait",
       CaptureStop::OverCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "pid");
    const fs::path tool = dir.path() / "tool";
    write_script(tool, c.body);
    std::atomic<bool> cancel{false};
    std::thread canceller;
    // Only the Cancelled case gets a thread, which sets the flag 300 ms into the wait.
    if (c.want == CaptureStop::Cancelled)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        cancel.store(true);
      });
    const auto start = std::chrono::steady_clock::now();
    auto out = run_capture({tool.string()},
                           CaptureLimits{c.want == CaptureStop::TimedOut ? 400ms : 20s, &cancel, 1000});
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.want);
    // Every case must end long before the 30 s sleep would.
    EXPECT_LT(took, 5s);
    const std::string pid = test::read_text(dir.path() / "pid");
    ASSERT_FALSE(pid.empty());
    // The program's own child went with it.
    const pid_t child = static_cast<pid_t>(std::stol(pid));
    // Polls up to 100 times 10 ms, about one second, for the kill to take effect before the check.
    for (int i = 0; i < 100 && process_alive(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(child));
  }
}

}  // namespace
}  // namespace kv
