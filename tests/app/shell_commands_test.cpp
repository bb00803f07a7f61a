/*
 * Tests the shell commands the window calls: about, the data notice, registration on the router,
 * and restarting with elevated rights. The restart tests write a shell script into a temporary
 * folder and point the elevation program at it. The script records its arguments in a file, then
 * either exits with status 126 or keeps running. That override only applies while test hooks are
 * on. A final test checks that busy marks report the name of a live job and report nothing once
 * every mark is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/busy.h"
#include "app/commands/shell.h"
#include "app/datadir.h"
#include "app/options.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "fixtures/env_var.h"

namespace fs = std::filesystem;

namespace kv::app {
namespace {

using test::EnvVar;
using test::read_text;
using test::TempDir;
using test::write_text;

// Wraps the string in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(ShellCommands, AboutShowsTheDataFolderOfNow) {
  TempDir dir;
  {
    // The about reply reads the data folder at call time, so it follows whatever the variable
    // holds while EnvVar is in scope.
    EnvVar d("KORVELUND_DATA_DIR", dir.path());
    EXPECT_EQ(about_json(),
              R"({"name":"科維倫德","nameEn":"Korvelund","version":"1.0.1","buildDate":"2026-11-02",)"
              R"("dataDir":")" +
                  dir.path() + "\"}");
    EXPECT_FALSE(fs::exists(dir / "webview")) << "about creates nothing";
  }
  // A lone 0xE9 byte is not valid UTF-8. The reply must carry the replacement character's bytes EF
  // BF BD in its place.
  EnvVar bad("KORVELUND_DATA_DIR", dir.path() + "/caf\xe9");
  EXPECT_NE(about_json().find("caf\xef\xbf\xbd\"}"), std::string::npos) << "invalid bytes shown as U+FFFD";
}

TEST(ShellCommands, DataNoticeIsTheSameOnEveryCall) {
  EXPECT_EQ(data_notice_json(), R"({"kind":"","message":""})");
  ASSERT_TRUE(data_notice_set({"moved", "搬好了"}));
  EXPECT_FALSE(data_notice_set({"failed", "x"})) << "the first notice stays";
  // A repeated read gives the same text, so reading the notice does not clear it.
  EXPECT_EQ(data_notice_json(), R"({"kind":"moved","message":"搬好了"})");
  EXPECT_EQ(data_notice_json(), R"({"kind":"moved","message":"搬好了"})");
}

// Calls one command through the router the way the window does and waits for its reply.
Reply call(Router& router, std::string_view name, std::string body) {
  std::promise<Reply> reply;
  auto got = reply.get_future();
  // dispatch reports whether the name is known. The reply arrives through the callback, so it goes
  // through a promise that the caller can wait on with a timeout.
  bool known = router.dispatch(name, std::move(body), [&reply](Reply r) { reply.set_value(std::move(r)); });
  EXPECT_TRUE(known) << name;
  // If this expectation fails, the get() below still blocks until the reply is set.
  EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
  return got.get();
}

TEST(ShellCommands, RegisteredWithTheRouter) {
  TempDir dir;
  EnvVar d("KORVELUND_DATA_DIR", dir.path());
  // --theme and --mft show up in the launch_options reply below. Every option not given is null or
  // false.
  std::vector<std::string> args = {"--theme", "dark", "--mft"};
  AppState state(parse_launch_options(args));
  Router router(state, AppHandle{});
  register_shell_commands(router);

  Reply about = call(router, "about", "{}");
  EXPECT_EQ(about.kind, Reply::Kind::Json);
  EXPECT_EQ(about.body, about_json());
  EXPECT_EQ(call(router, "launch_options", "{}").body,
            R"({"scan":null,"theme":"dark","onboarding":null,"simulateNetwork":false,"moveBase":null,)"
            R"("exportDir":null,"mft":true})");
  EXPECT_EQ(call(router, "data_notice", "{}").kind, Reply::Kind::Json);

  // A path given as a number must come back as an Error reply whose text names the field.
  Reply wrong = call(router, "restart_as_admin", R"({"path":7})");
  EXPECT_EQ(wrong.kind, Reply::Kind::Error);
  EXPECT_NE(wrong.body.find("path"), std::string::npos) << wrong.body;
}

TEST(ShellCommands, ElevatedArgumentVector) {
  using V = std::vector<std::string>;
  // The variable lookup is replaced by a map, so the expected argv does not depend on the display
  // of the machine running the test.
  const std::map<std::string, std::string> display = {{"DISPLAY", ":1"},
                                                      {"XAUTHORITY", "/home/u/.Xauthority"}};
  const std::map<std::string, std::string> none;
  struct Case {
    const char* name;
    std::string exe;
    std::optional<std::string> path;
    const std::map<std::string, std::string>* env;
    V want;
  };
  // Display variables are passed as env NAME=value before the program. An empty path still yields
  // --scan with an empty argument. Quotes and backslashes pass through untouched because argv is
  // not parsed by a shell. A program path containing '=' drops the env prefix even though display
  // variables are present.
  const Case cases[] = {
      {"folder",
       "/opt/k",
       "/home/u/Photos",
       &display,
       {"pkexec", "env", "DISPLAY=:1", "XAUTHORITY=/home/u/.Xauthority", "/opt/k", "--scan",
        "/home/u/Photos"}},
      {"no path",
       "/opt/k",
       std::nullopt,
       &display,
       {"pkexec", "env", "DISPLAY=:1", "XAUTHORITY=/home/u/.Xauthority", "/opt/k"}},
      {"empty path", "/opt/k", "", &none, {"pkexec", "/opt/k", "--scan", ""}},
      {"quotes and a trailing backslash stay",
       "/opt/k",
       "/a \"b\" c\\",
       &none,
       {"pkexec", "/opt/k", "--scan", "/a \"b\" c\\"}},
      {"executable path env would misread",
       "/opt/a=b/k",
       "/",
       &display,
       {"pkexec", "/opt/a=b/k", "--scan", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures this pointer by value rather than referring to the loop variable.
    auto env = c.env;
    auto argv = elevated_argv("pkexec", c.exe, c.path, [env](const char* n) -> const char* {
      auto it = env->find(n);
      return it == env->end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(argv, c.want);
  }
}

class RestartAsAdmin : public testing::Test {
 protected:
  void SetUp() override {
    asker = dir / "pkexec";
    seen = dir / "seen";
  }
  // A stand-in for pkexec: records its arguments, then refuses or hands over.
  void fake_pkexec(bool grant) {
    // The script writes each argument on its own line into seen. On grant it replaces itself with
    // sleep 1; on refusal it exits with status 126.
    write_text(asker, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote(seen.string()) + "\n" +
                          (grant ? "exec sleep 1\n" : "exit 126\n"));
    ::chmod(asker.c_str(), 0755);
  }
  AppHandle app() {
    AppHandle h;
    // Records the requested exit code instead of ending the test process. A value of -1 means exit
    // was never requested.
    h.request_exit = [this](int code) { exit_code = code; };
    return h;
  }

  TempDir dir;
  fs::path asker, seen;
  std::atomic<int> exit_code{-1};
  EnvVar hooks{"KORVELUND_TEST_HOOKS", "1"};
  // The initializer reads dir, which is declared earlier and so is constructed before this member.
  EnvVar program{"KORVELUND_TEST_PKEXEC", dir / "pkexec"};
};

TEST_F(RestartAsAdmin, GrantedStartsTheProgramWithTheFolderAndExits) {
  fake_pkexec(true);
  // The path contains a space and must still arrive as a single argument after --scan.
  auto r = restart_as_admin(std::string("/home/u/My Photos"), app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(exit_code, 0);
  std::string args = read_text(seen);
  // Checks only the end of the recorded arguments because display variables may come first.
  EXPECT_TRUE(args.ends_with("--scan\n/home/u/My Photos\n")) << args;
}

TEST_F(RestartAsAdmin, DeclinedKeepsRunning) {
  fake_pkexec(false);
  auto r = restart_as_admin(std::nullopt, app());
  ASSERT_FALSE(r);
  // On refusal the program keeps running, and because no path was given no --scan argument is
  // passed.
  EXPECT_EQ(r.error(), "沒有取得系統管理員權限（可能在權限確認視窗按了「否」）");
  EXPECT_EQ(exit_code, -1);
  EXPECT_EQ(read_text(seen).find("--scan"), std::string::npos);
}

TEST_F(RestartAsAdmin, RefusedBeforeAsking) {
  fake_pkexec(true);
  // Each path holds one control character: newline, an embedded NUL (kept by the length-4
  // constructor), ESC, U+0085 encoded as C2 85, and DEL.
  const std::string paths[] = {"/a\nb", std::string("/a\0b", 4), "/a\x1b[31m", "/a\xc2\x85", "/a\x7f"};
  for (const auto& path : paths) {
    auto r = restart_as_admin(path, app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), control_character_text);
  }
  {
    // While a delete mark is alive, the restart is refused with text that names the running job.
    BusyMark deleting(BusyKind::Delete);
    auto r = restart_as_admin(std::nullopt, app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), restart_refusal_text("刪除"));
  }
  // The absence of seen shows the script never ran for any of the refused calls.
  EXPECT_FALSE(fs::exists(seen)) << "nobody was asked";
  EXPECT_EQ(exit_code, -1);
}

TEST(ElevationProgram, StandInOnlyWithTestHooks) {
  EnvVar program("KORVELUND_TEST_PKEXEC", "/tmp/fake");
  {
    // With hooks off, the override variable is ignored even though it is set.
    EnvVar hooks("KORVELUND_TEST_HOOKS", "0");
    EXPECT_EQ(elevation_program(), "pkexec");
  }
  EnvVar hooks("KORVELUND_TEST_HOOKS", "1");
  EXPECT_EQ(elevation_program(), "/tmp/fake");
}

TEST(BusyJobs, MarksComeAndGo) {
  EXPECT_EQ(busy_job(), std::nullopt);
  {
    BusyMark a(BusyKind::Compress);
    BusyMark b(BusyKind::Compress);
    // Two marks of the same kind report that kind once.
    EXPECT_EQ(busy_job(), "壓縮");
    {
      BusyMark c(BusyKind::Move);
      // While the inner mark lives, its job is the one reported.
      EXPECT_EQ(busy_job(), "搬移資料夾");
    }
  }
  // Once every mark is destroyed, no job is reported.
  EXPECT_EQ(busy_job(), std::nullopt);
  EXPECT_EQ(close_refusal_text("刪除"), "刪除還在進行，請等它完成再關閉，免得檔案只處理到一半。");
}

}  // namespace
}  // namespace kv::app
