#include "core/ai/runner.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = (dir.path() / name).string();
  test::write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gone, or only a zombie waiting for a parent that does not reap.
bool process_gone(const std::string& pid_text) {
  std::ifstream in("/proc/" + pid_text + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> args;
  std::string input;
  bool success;
  std::string out;
  std::string err;
};

TEST(AiRunProcess, FinishedChildren) {
  test::TempDir dir;
  const std::string big(8 << 20, 'z');
  std::vector<Case> cases = {
      {"silent", "exit 0", {}, "", true, "", ""},
      {"stderr-only", "echo oops >&2\nexit 1", {}, "", false, "", "oops\n"},
      {"never-reads", "echo done", {}, std::string(1 << 20, 'i'), true, "done\n", ""},
      {"invalid-utf8",
       "printf 'a\\377b'",
       {},
       "",
       true,
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"args-exact",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"", R"({"type":"object","enum":["a b","c\"d"]})", "two words"},
       "",
       true,
       R"([][{"type":"object","enum":["a b","c\"d"]}][two words])",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ai_run_process(ChildCommand{script(dir, c.name, c.body), c.args, std::nullopt}, c.input, 10s);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
  }
}

TEST(AiRunProcess, BigOutputsBeforeReadingInputDoNotDeadlock) {
  test::TempDir dir;
  std::string path = script(dir, "big", "head -c 8388608 /dev/zero\nhead -c 8388608 /dev/zero >&2\ncat");
  auto r = ai_run_process(ChildCommand{path, {}, std::nullopt}, "tail", 30s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text.size(), (8u << 20) + 4);
  EXPECT_EQ(r->stdout_text.substr(8 << 20), "tail");
  EXPECT_EQ(r->stderr_text.size(), 8u << 20);
}

TEST(AiRunProcess, WorkingFolder) {
  test::TempDir dir;
  std::string path = script(dir, "pwd", "pwd");
  auto r = ai_run_process(ChildCommand{path, {}, dir.str()}, "", 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(AiRunProcess, TimeOutEndsTheWholeTree) {
  test::TempDir dir;
  std::string pids = (dir.path() / "pids").string();
  std::string path =
      script(dir, "slow", "sleep 60 &\necho $! > " + pids + "\necho $$ >> " + pids + "\nsleep 60");
  auto r = ai_run_process(ChildCommand{path, {}, std::nullopt}, "", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "等了 1 秒沒有回應，已停止");
  std::ifstream in(pids);
  std::string pid;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    for (int i = 0; i < 50 && !process_gone(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  EXPECT_EQ(seen, 2);
}

TEST(AiRunProcess, ZeroLimitStopsAtTheFirstCheck) {
  test::TempDir dir;
  auto r = ai_run_process(ChildCommand{script(dir, "slow", "sleep 30"), {}, std::nullopt}, "", 0s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "等了 0 秒沒有回應，已停止");
}

TEST(AiRunProcess, GrandchildHoldingTheOutputIsBounded) {
  test::TempDir dir;
  std::string pids = (dir.path() / "pids").string();
  std::string path = script(dir, "leaves", "sleep 60 &\necho $! > " + pids + "\nexit 0");
  auto r = ai_run_process(ChildCommand{path, {}, std::nullopt}, "", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "等了 1 秒沒有回應，已停止");
  std::string pid = test::read_text(pids);
  pid.erase(pid.find_last_not_of('\n') + 1);
  for (int i = 0; i < 50 && !process_gone(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(AiRunProcess, StartFailures) {
  test::TempDir dir;
  auto missing = ai_run_process(ChildCommand{dir.str() + "/nothing-here", {}, std::nullopt}, "", 5s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "無法執行：No such file or directory (os error 2)");
  auto relative = ai_run_process(ChildCommand{"sh", {"-c", "true"}, std::nullopt}, "", 5s);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "無法執行：program not found");
}

TEST(AiRunProcess, OutputPastTheCapIsDrained) {
  test::TempDir dir;
  std::string path = script(dir, "flood", "head -c 3000000 /dev/zero\necho end >&2");
  auto r = run_child(ChildCommand{path, {}, std::nullopt}, "", 10s, 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "end\n");
}

}  // namespace
}  // namespace kv
