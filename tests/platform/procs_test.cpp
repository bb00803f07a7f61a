/*
 * Checks lock_holders, which names processes holding a path as an open file, a working folder or a
 * memory mapping, and running_process_names. Children forks helpers that take such a hold, report
 * it through a pipe and then pause until its destructor kills and reaps them. The LockHolders
 * fixture gives each test a fresh /tmp folder with an 8192-byte file, removed afterwards.
 */
#include "platform/procs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Children {
  std::vector<pid_t> pids;
  // Starts a child named `name` that does `hold` and then waits to be killed; returns once it holds.
  void start(const char* name, const std::function<void()>& hold) {
    // The parent blocks on this pipe until the child has written one byte after hold(), so
    // lock_holders never runs before the hold exists.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      hold();
      char c = 1;
      // If the write fails the child exits with 2; the parent's read then gets end of file and the
      // ASSERT fails.
      if (::write(p[1], &c, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    pids.push_back(pid);
  }
  // Kills every child first, then reaps each so none is left as a zombie.
  ~Children() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

class LockHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-procs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "held.bin";
    // 8192 bytes, so the 4096-byte mapping below covers only part of the file.
    std::ofstream(file) << std::string(8192, 'x');
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, file;
};

TEST_F(LockHolders, OpenFilesWorkingFoldersAndMappings) {
  EXPECT_TRUE(lock_holders(file.string()).empty());
  EXPECT_TRUE(lock_holders((dir / "missing").string()).empty());
  Children c;
  const std::string f = file.string(), d = dir.string();
  c.start("kv-by-fd", [&] { ::open(f.c_str(), O_RDONLY); });
  c.start("kv-by-fd", [&] { ::open(f.c_str(), O_RDONLY); });  // the same name twice gives one
  c.start("kv-by-cwd", [&] {
    if (::chdir(d.c_str()) != 0) ::_exit(3);
  });
  c.start("kv-by-map", [&] {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (!::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0)) ::_exit(3);
    ::close(fd);
  });
  // Both kv-by-fd children give one entry; kv-by-cwd is absent because it holds the folder, and is
  // the only answer for the folder.
  EXPECT_EQ(lock_holders(f), (std::vector<std::string>{"kv-by-fd", "kv-by-map"}));
  EXPECT_EQ(lock_holders(d), std::vector<std::string>{"kv-by-cwd"});
}

TEST_F(LockHolders, MoreThanSixteenHoldersNameNobody) {
  Children c;
  const std::string f = file.string();
  // Sixteen holders still give a name, merged to one entry; the seventeenth below makes the answer
  // empty.
  for (int i = 0; i < 16; ++i) c.start("kv-many", [&] { ::open(f.c_str(), O_RDONLY); });
  EXPECT_EQ(lock_holders(f), std::vector<std::string>{"kv-many"});
  c.start("kv-many", [&] { ::open(f.c_str(), O_RDONLY); });
  EXPECT_TRUE(lock_holders(f).empty());
}

TEST(RunningProcesses, NamesComeFromTheExecutables) {
  auto names = running_process_names();
  ASSERT_FALSE(names.empty());
  // The expected name is the file name of this test's own executable, read from /proc/self/exe.
  EXPECT_NE(std::find(names.begin(), names.end(), fs::read_symlink("/proc/self/exe").filename().string()),
            names.end());
}

}  // namespace
}  // namespace kv
