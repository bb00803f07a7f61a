// The update helper: the downloaded program put in place of the target, which is then started.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/startup.h"
#include "app/support.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// Polls for the file up to 200 times at 20 ms, about 4 s in all, then waits 50 ms more so the
// writer can finish. It reads the file whether or not it appeared.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 200 && ::access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  return read_text(path);
}

// Only the exact lowercase flag, followed by two paths and a literal --, enters the helper.
// Whatever follows -- is passed on unchanged as arguments, including spaces and quotes.
TEST(UpdateHelper, EntersOnlyOnTheExactForm) {
  using V = std::vector<std::string>;
  auto call = [](V v) { return update_helper_call(v); };
  auto four = call({"--korvelund-update-helper", "/i", "/p", "--"});
  ASSERT_TRUE(four);
  EXPECT_TRUE(four->args.empty());
  EXPECT_FALSE(call({"--korvelund-update-helper", "/i", "/p"}));
  EXPECT_FALSE(call({"--korvelund-update-helper", "/i", "/p", "-x"}));
  EXPECT_FALSE(call({"--Korvelund-update-helper", "/i", "/p", "--"}));
  auto more = call({"--korvelund-update-helper", "/i", "/p", "--", "--scan", "/x y", "a\"b"});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->args, (V{"--scan", "/x y", "a\"b"}));
}

TEST(UpdateHelper, InstallsOverTheTargetThenStartsIt) {
  TempDir dir;
  const std::string target = dir / "app/korvelund", download = dir / "dl/Korvelund-setup";
  write_text(target, "#!/bin/sh\necho old\n");
  ::chmod(target.c_str(), 0750);
  write_text(download, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args") + "\n");
  ::chmod(download.c_str(), 0600);
  // The download has mode 0600, while the target's 0750 must survive the replacement.
  auto r = update_helper_main({download, target, {"--scan", "/x y", "it's \"quoted\""}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(target), read_text(download));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the target keeps its mode";
  // The started program writes one argument per line, so each argument must arrive intact.
  EXPECT_EQ(wait_for_file(dir / "args"), "--scan\n/x y\nit's \"quoted\"\n");
  size_t entries = 0;
  // Counts every entry in the target's folder.
  for (auto& e : std::filesystem::directory_iterator(dir / "app")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u) << "no temporary file left beside the target";
}

TEST(UpdateHelper, AFailedInstallStartsNothing) {
  TempDir dir;
  const std::string target = dir / "korvelund";
  write_text(target, "#!/bin/sh\ntouch " + (dir / "started") + "\n");
  ::chmod(target.c_str(), 0755);
  // A missing download fails.
  EXPECT_FALSE(update_helper_main({dir / "missing", target, {}}));
  // A link in place of the download is refused, never followed.
  write_text(dir / "real", "#!/bin/sh\n");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(update_helper_main({dir / "link", target, {}}));
  // Gives a wrongly started target time to create started before the check. The target's content
  // must also be unchanged.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  EXPECT_EQ(read_text(target), "#!/bin/sh\ntouch " + (dir / "started") + "\n");
}

}  // namespace
}  // namespace kv::app
