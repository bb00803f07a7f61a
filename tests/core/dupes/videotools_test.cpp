/*
 * Checks how the video helpers find, guard and run external ffmpeg and ffprobe programs, and how
 * they read what those programs print. Small shell scripts written with write_tool stand in for
 * the tools, so a test can control what a tool prints, record its arguments or make it hang. The
 * environment fixtures set PATH and the disabling switch only for the scope of each test.
 * ffmpeg_locate yields the pair of paths, ffprobe_info and ffmpeg_frame_png run them, and
 * ffprobe_parse turns ffprobe's JSON into duration and size. The last test runs the real tools on
 * generated clips and is skipped when they are absent.
 */
#include "core/dupes/videotools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"
#include "fixtures/video_clips.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EnvVar;
using test::write_tool;

// Puts both tool names in one folder, because locating succeeds only where both are found
// together.
void both_tools(const fs::path& dir) {
  write_tool(dir / "ffmpeg", "exit 0");
  write_tool(dir / "ffprobe", "exit 0");
}

TEST(FfmpegLocate, FolderPathAndSwitch) {
  test::TempDir dir;
  const fs::path both = dir.path() / "both", only_ffmpeg = dir.path() / "only-ffmpeg",
                 only_ffprobe = dir.path() / "only-ffprobe", later = dir.path() / "later";
  both_tools(both);
  both_tools(later);
  write_tool(only_ffmpeg / "ffmpeg", "exit 0");
  write_tool(only_ffprobe / "ffprobe", "exit 0");
  // PATH is searched in order. only_ffprobe lacks ffmpeg, the empty and relative entries are
  // passed over, and later then wins over both even though both holds the same pair.
  EnvVar path("PATH", only_ffprobe.string() + "::relative:" + later.string() + ":" + both.string());
  EnvVar on("DALE_MARK_NO_FFMPEG", "");

  auto found = ffmpeg_locate();
  ASSERT_TRUE(found) << "an empty switch counts as unset";
  EXPECT_EQ(found->ffmpeg, (later / "ffmpeg").string());
  EXPECT_EQ(found->ffprobe, (later / "ffprobe").string());
  // An explicit folder replaces the PATH search entirely, so only_ffmpeg fails even though later
  // on PATH would have served.
  EXPECT_EQ(ffmpeg_locate("")->ffmpeg, (later / "ffmpeg").string()) << "an empty folder counts as none";
  EXPECT_EQ(ffmpeg_locate(both.string())->ffprobe, (both / "ffprobe").string());
  EXPECT_FALSE(ffmpeg_locate(only_ffmpeg.string())) << "the folder alone, PATH not searched";
  EXPECT_FALSE(ffmpeg_locate("relative")) << "a folder must be absolute";
  {
    // A non-empty switch value disables locating in both forms, even with a valid folder given.
    EnvVar off("DALE_MARK_NO_FFMPEG", "1");
    EXPECT_FALSE(ffmpeg_locate(both.string()));
    EXPECT_FALSE(ffmpeg_locate());
  }
  ::unsetenv("PATH");
  EXPECT_FALSE(ffmpeg_locate());
}

// Each tool file must be a regular file that only its owner can write. A directory, a
// group-writable mode or a dangling link each makes the whole pair fail.
TEST(FfmpegLocate, OnlyRegularFilesNoOneElseMayChange) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "named", loose = dir.path() / "loose";
  fs::create_directories(folder / "ffmpeg");
  write_tool(folder / "ffprobe", "exit 0");
  EXPECT_FALSE(ffmpeg_locate(folder.string())) << "a folder named ffmpeg";
  write_tool(loose / "ffmpeg", "exit 0", 0775);
  write_tool(loose / "ffprobe", "exit 0");
  EXPECT_FALSE(ffmpeg_locate(loose.string())) << "a group-writable ffmpeg";
  fs::create_directories(dir.path() / "linked");
  fs::create_symlink(loose / "ffprobe", dir.path() / "linked" / "ffprobe");
  // The ffprobe link leads to a valid script, so only the broken ffmpeg link causes the refusal.
  fs::create_symlink(dir.path() / "gone", dir.path() / "linked" / "ffmpeg");
  EXPECT_FALSE(ffmpeg_locate((dir.path() / "linked").string())) << "a link that leads nowhere";
}

// The duration is accepted only as a JSON string holding a finite number above zero and nothing
// after it. A bare number, "N/A", zero, a negative value, "inf" or a unit suffix are all refused.
TEST(FfprobeParse, DurationMustBeAPositiveNumberInAString) {
  const std::string stream = R"("streams":[{"width":160,"height":120}])";
  struct Case {
    std::string format;
    bool ok;
  };
  const Case cases[] = {
      {R"({"duration":"4.000000"})", true},  {R"({"duration":"N/A"})", false},
      {R"({"duration":"0.000000"})", false}, {R"({"duration":"-1.5"})", false},
      {R"({"duration":4.0})", false},        {R"({"duration":"inf"})", false},
      {R"({"duration":"4.0s"})", false},     {R"({})", false},
  };
  for (const Case& c : cases) {
    auto info = ffprobe_parse("{" + stream + R"(,"format":)" + c.format + "}");
    EXPECT_EQ(info.has_value(), c.ok) << c.format;
  }
  auto info = ffprobe_parse("{" + stream + R"(,"format":{"duration":"12.5"}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->duration, 12.5);
  EXPECT_EQ(info->width, 160u);
  EXPECT_EQ(info->height, 120u);
  // Width and height must come from a first video stream and fit a non-negative 32-bit value. -1
  // and 5000000000 both fail.
  EXPECT_FALSE(ffprobe_parse(R"({"streams":[],"format":{"duration":"4"}})")) << "no video stream";
  EXPECT_FALSE(ffprobe_parse(R"({"streams":[{"width":-1,"height":120}],"format":{"duration":"4"}})"));
  EXPECT_FALSE(ffprobe_parse(R"({"streams":[{"width":5000000000,"height":1}],"format":{"duration":"4"}})"));
  EXPECT_FALSE(ffprobe_parse("")) << "no output";
}

TEST(VideoToolRuns, FakeToolsGetTheFileProtocolAndNothingElse) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin", args = dir.path() / "args";
  const std::string video = (dir.path() / "a video.mp4").string();
  test::write_text(video, "x");
  // The fake ffprobe writes each argument on its own line into args, then prints valid JSON, so
  // the test can compare the exact command line.
  write_tool(bin / "ffprobe",
             "printf '%s\\n' \"$@\" > " + test::shell_quote(args.string()) +
                 R"(; echo '{"streams":[{"width":640,"height":360}],"format":{"duration":"61.2"}}')");
  write_tool(bin / "ffmpeg", "exit 0");
  VideoTools tools{(bin / "ffmpeg").string(), (bin / "ffprobe").string()};
  auto info = ffprobe_info(tools, video);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->duration, 61.2);
  // The path reaches the tool as one argument carrying a file: prefix, with its space intact. The
  // tool therefore sees a plain file and never a protocol name such as concat:.
  EXPECT_EQ(test::read_text(args),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\n"
            "stream=width,height:format=duration\n-of\njson\nfile:" +
                video + "\n");
  // The fake ffmpeg prints nothing, and empty output counts as no frame.
  EXPECT_FALSE(ffmpeg_frame_png(tools, video, 1, 64)) << "empty output";
  // Only an absolute path of a regular file reaches a tool.
  for (const std::string& bad : {std::string("concat:") + video, std::string("a video.mp4"), dir.str()}) {
    // Removing args first means a tool run would recreate it. Its absence afterwards shows the
    // path was refused before anything ran.
    fs::remove(args);
    EXPECT_FALSE(ffprobe_info(tools, bad)) << bad;
    EXPECT_FALSE(fs::exists(args)) << bad;
  }
  // The seek time is written with three decimals (1.2 becomes "1.200") and placed before -i.
  // scale=64:-2 fixes the width at 64 and lets ffmpeg pick an even height that keeps the aspect.
  EXPECT_EQ(
      ffmpeg_frame_args(tools, "file:/v", 1.2, 64),
      (std::vector<std::string>{tools.ffmpeg, "-v", "error", "-ss", "1.200", "-i", "file:/v", "-frames:v",
                                "1", "-vf", "scale=64:-2", "-f", "image2pipe", "-c:v", "png", "-"}));
}

TEST(VideoToolRuns, AHungToolDiesAtTheDeadlineWithItsChild) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin", pid = dir.path() / "pid";
  const std::string video = (dir.path() / "v.mp4").string();
  test::write_text(video, "x");
  // The fake ffprobe starts a 60-second sleep in the background, records that child's pid and then
  // waits on it. Ending only the script would therefore leave the sleep running.
  write_tool(bin / "ffprobe", "sleep 60 & echo $! > " + test::shell_quote(pid.string()) + "; wait");
  VideoTools tools{"/bin/false", (bin / "ffprobe").string()};
  const auto start = std::chrono::steady_clock::now();
  // With a 300 ms deadline, the call must fail and return well before the child's 60 seconds.
  EXPECT_FALSE(ffprobe_info(tools, video, ToolRun{nullptr, 300ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The pid file holds one line. Its text up to the newline names the child's /proc entry.
  const std::string child = "/proc/" + test::read_text(pid).substr(0, test::read_text(pid).find('\n'));
  // Polls for up to one second (100 × 10 ms) until the child is gone or shows state Z after the
  // closing parenthesis of its name in /proc stat.
  for (int i = 0;
       i < 100 && fs::exists(child) && test::read_text(child + "/stat").find(") Z") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(!fs::exists(child) || test::read_text(child + "/stat").find(") Z") != std::string::npos);
}

TEST(VideoToolRuns, RealFfmpegAndFfprobe) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  // Narrowing PATH to /usr/bin makes the search find the system tools.
  EnvVar path("PATH", "/usr/bin");
  auto tools = ffmpeg_locate();
  ASSERT_TRUE(tools);
  auto info = ffprobe_info(*tools, clips->testsrc);
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 4.0, 0.1);
  EXPECT_EQ(info->width, 160u);
  EXPECT_EQ(info->height, 120u);
  EXPECT_FALSE(ffprobe_info(*tools, clips->audio)) << "sound only";

  auto png = ffmpeg_frame_png(*tools, clips->testsrc320, 1.0, 64);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  // Bytes 1 to 3 of every PNG signature spell PNG.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return uint32_t{static_cast<uint8_t>((*png)[at])} << 24 |
           uint32_t{static_cast<uint8_t>((*png)[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>((*png)[at + 2])} << 8 | static_cast<uint8_t>((*png)[at + 3]);
  };
  // In a PNG, the IHDR chunk stores width and height as big-endian words at offsets 16 and 20. The
  // frame is scaled to 64 wide and comes out 48 high.
  EXPECT_EQ(be32(16), 64u);
  EXPECT_EQ(be32(20), 48u);
  // Seeking to 30 s in a clip of about 4 s yields no frame, and the call reports nothing rather
  // than an empty image.
  EXPECT_FALSE(ffmpeg_frame_png(*tools, clips->testsrc, 30.0, 64)) << "past the end";
  EXPECT_FALSE(ffmpeg_frame_png(*tools, clips->audio, 1.0, 64)) << "no picture";
}

}  // namespace
}  // namespace kv
