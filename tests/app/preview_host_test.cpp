// The preview panel's facts through the test host, and the video tool check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/host_client.h"
#include "fixtures/video_clips.h"

namespace kv::app {
namespace {

using nlohmann::json;
using test::Host;
namespace fs = std::filesystem;

// bin holds links to the system ffmpeg and ffprobe so it can be named as a tool folder.
// DALE_MARK_NO_FFMPEG is cleared because, when set, the tool check answers null.
TEST(PreviewThroughHost, KindsTextAndVideoFacts) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir fixture;
  const fs::path root = fixture.path(), bin = root / "bin", files = root / "files";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  test::EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("DALE_MARK_NO_FFMPEG", std::nullopt);
  Host host;
  if (!host.ok()) GTEST_SKIP() << host.skip_reason();
  host.listen();
  EXPECT_EQ(host.call("preview", {{"id", 0}}), std::make_pair(false, std::string("尚未掃描")));

  // notes.Txt is 10 bytes of CRLF text. Despite the mixed-case extension it comes back as text
  // "one\ntwo", with 2 lines and the line ends converted.
  test::write_text((files / "notes.Txt").string(), "one\r\ntwo\r\n");
  test::write_text((files / "deleted.log").string(), "soon gone");
  test::write_text((files / "damaged.mp4").string(), std::string(4096, 'z'));
  test::write_text((files / "README").string(), "read me");
  fs::create_directories(files / "movies.mp4");
  fs::copy_file(clips->testsrc, files / "clip.TS");
  ASSERT_NE(test::wait_scanned(host, files.string()), 0u) << host.log();
  // Removed after the scan, so the node stays but reading fails and the note starts with the
  // read-failure prefix.
  fs::remove(files / "deleted.log");
  auto id = [&](const std::string& name) {
    return host.call_json("id_of_path", {{"path", (files / name).string()}});
  };
  // Sends ffmpegDir as null unless a folder is given.
  auto preview = [&](const std::string& name, json dir = nullptr) {
    return host.call_json("preview", {{"id", id(name)}, {"ffmpegDir", dir}});
  };

  json notes = preview("notes.Txt");
  EXPECT_EQ(notes["kind"], "text");
  EXPECT_EQ(notes["path"], (files / "notes.Txt").string());
  EXPECT_EQ(notes["name"], "notes.Txt");
  EXPECT_EQ(notes["size"], 10);
  EXPECT_EQ(notes["text"], json::parse(R"({"text":"one\ntwo","encoding":"UTF-8","lines":2,"truncated":false,)"
                                       R"("binary":false})"));
  EXPECT_EQ(notes["video"], nullptr);
  EXPECT_EQ(notes["note"], nullptr);

  json gone = preview("deleted.log");
  EXPECT_EQ(gone["text"], nullptr);
  EXPECT_EQ(gone["note"].get<std::string>().rfind("無法讀取：", 0), 0u) << gone.dump();

  json clip = preview("clip.TS");
  EXPECT_EQ(clip["kind"], "video");
  ASSERT_TRUE(clip["video"].is_array()) << clip.dump();
  // The clip is about 4 seconds at 160 by 120, read from video[0], [1] and [2].
  EXPECT_NEAR(clip["video"][0].get<double>(), 4.0, 0.1);
  EXPECT_EQ(clip["video"][1], 160);
  EXPECT_EQ(clip["video"][2], 120);
  EXPECT_EQ(preview("clip.TS", bin.string())["video"], clip["video"]) << "the chosen folder";

  // 4096 bytes of z under an .mp4 name give no video facts and, unlike the tool-less folder below,
  // no note.
  json damaged = preview("damaged.mp4");
  EXPECT_EQ(damaged["video"], nullptr);
  EXPECT_EQ(damaged["note"], nullptr);
  json no_tools = preview("clip.TS", files.string());
  EXPECT_EQ(no_tools["video"], nullptr);
  EXPECT_EQ(no_tools["note"], "需要 ffmpeg 才能預覽影片畫面（設定方式見「重複檔案 → 相似的影片」）");

  // A folder named like a video and a file with no extension are both kind other, with no note and
  // no text.
  EXPECT_EQ(preview("movies.mp4")["kind"], "other");
  EXPECT_EQ(preview("movies.mp4")["note"], nullptr);
  EXPECT_EQ(preview("README")["kind"], "other");
  EXPECT_EQ(preview("README")["text"], nullptr);
  EXPECT_EQ(host.call("preview", {{"id", 100000}}), std::make_pair(false, std::string("找不到這個項目")));

  // Given a dir, the pair comes from it; without one, the /usr/bin pair is answered. With ffprobe
  // gone from bin, the answer is null.
  EXPECT_EQ(host.call_json("sim_video_tools", {{"dir", bin.string()}}),
            json({{"ffmpeg", (bin / "ffmpeg").string()}, {"ffprobe", (bin / "ffprobe").string()}}));
  EXPECT_EQ(host.call_json("sim_video_tools"),
            json({{"ffmpeg", "/usr/bin/ffmpeg"}, {"ffprobe", "/usr/bin/ffprobe"}}));
  fs::remove(bin / "ffprobe");
  EXPECT_EQ(host.call_json("sim_video_tools", {{"dir", bin.string()}}), json(nullptr)) << "ffmpeg alone";
}

TEST(PreviewThroughHost, NoFfmpegSwitch) {
  test::EnvGuard env;
  env.set("DALE_MARK_NO_FFMPEG", "1");
  Host host;
  if (!host.ok()) GTEST_SKIP() << host.skip_reason();
  // The switch makes the check answer null even for /usr/bin, where the first test found both
  // tools.
  EXPECT_EQ(host.call_json("sim_video_tools", {{"dir", "/usr/bin"}}), json(nullptr));
}

}  // namespace
}  // namespace kv::app
