// Similar videos, their stills and the preview pictures through the test host, with real ffmpeg.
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

// Width and height from a JPEG's frame header; {0, 0} when the bytes are no JPEG.
std::pair<int, int> jpeg_size(const std::string& b) {
  // Anything shorter than four bytes or not starting with the FF D8 start marker gives {0, 0},
  // which matches no expected size.
  if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0) return {0, 0};
  // Reads byte i as 0 to 255, so bytes above 0x7F are not sign-extended through char.
  auto at = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(b[i])); };
  // Walks the segments from just after the start marker; the bound i + 9 < size keeps every read
  // below, up to at(i + 8), inside the string.
  for (size_t i = 2; i + 9 < b.size();) {
    // Each segment must begin with FF; any other byte ends the walk as not a JPEG.
    if (at(i) != 0xFF) return {0, 0};
    const int marker = at(i + 1);
    // Markers C0 to C2 are frame headers: after two length bytes and one precision byte come the
    // height at i+5..i+6 and the width at i+7..i+8, both big-endian, returned as {width, height}.
    if (marker >= 0xC0 && marker <= 0xC2) return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    // Skips the two marker bytes plus the big-endian segment length, which counts its own two
    // bytes; a segment at 2 with length 16 puts the next marker at 20.
    i += 2 + static_cast<size_t>(at(i + 2) << 8 | at(i + 3));
  }
  // Running out of bytes before a frame header also counts as no JPEG.
  return {0, 0};
}

// Fingerprinting runs a dozen child processes: allow a busy machine a minute.
json wait_finished(Host& host, uint32_t threshold) {
  // Keeps the latest status, so a timeout still returns something the test can print.
  json last;
  // 600 polls 100 ms apart make the minute.
  for (int i = 0; i < 600; ++i) {
    // Status is asked at a threshold, so the same finished run can be read back grouped another
    // way.
    last = host.call_json("sim_videos_status", {{"threshold", threshold}});
    // Before any run the status is null, not an object, so polling goes on until a run reports
    // running false.
    if (last.is_object() && last["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// Runs a real fingerprinting pass over three clips, two of them the same picture at different
// sizes, then a second pass from the cache, then stills from one clip.
TEST(SimilarVideosThroughHost, SearchGroupsAndStills) {
  const test::VideoClips* clips = test::video_clips();
  // Skips when the fixture could not make its clips with ffmpeg.
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::EnvGuard env;
  // A narrow PATH and an unset DALE_MARK_NO_FFMPEG leave the host to find the system ffmpeg.
  env.set("PATH", "/usr/bin:/bin");
  env.set("DALE_MARK_NO_FFMPEG", std::nullopt);
  env.set("DALE_MARK_VIDEO_JOBS", "2");
  test::TempDir fixture;
  // empty holds no tools; passing it as dir makes ffmpeg count as missing.
  const fs::path files = fs::path(fixture.path()) / "films", empty = fs::path(fixture.path()) / "empty";
  fs::create_directories(files / "sub");
  fs::create_directories(empty);
  fs::copy_file(clips->testsrc, files / "clip.mp4");
  // A larger copy of the same test picture, in a subfolder and with a space in its name; it should
  // group with clip.mp4, while fractal.mov stays alone.
  fs::copy_file(clips->testsrc320, files / "sub" / "clip big.mkv");
  fs::copy_file(clips->mandel, files / "fractal.mov");
  {
    // This host lives only inside the block, so it is gone before the scanning host below starts.
    Host host;
    if (!host.ok()) GTEST_SKIP() << host.skip_reason();
    EXPECT_EQ(host.call("sim_videos_start", {{"id", 0}, {"minSize", 0}, {"dir", empty.string()}}),
              std::make_pair(false, std::string("需要安裝 ffmpeg 才能比較影片內容")))
        << "the tools come before the scan";
    // Without dir the system ffmpeg is found, so the missing scan is what refuses the start.
    EXPECT_EQ(host.call("sim_videos_start", {{"id", 0}, {"minSize", 0}}),
              std::make_pair(false, std::string("尚未掃描")));
  }
  Host host;
  if (!host.ok()) GTEST_SKIP() << host.skip_reason();
  host.listen();
  ASSERT_NE(test::wait_scanned(host, files.string()), 0u) << host.log();
  // Nothing has been started yet, so the status is null.
  EXPECT_EQ(host.call_json("sim_videos_status", {{"threshold", 14}}), json(nullptr));

  host.call_json("sim_videos_start", {{"id", 0}, {"minSize", 0}});
  json done = wait_finished(host, 14);
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["done"], 3);
  // The first run reads all three files with no cache hits.
  EXPECT_EQ(done["cacheHits"], 0);
  const json& result = done["result"];
  ASSERT_TRUE(result.is_object()) << done.dump();
  EXPECT_EQ(result["files"], 3);
  EXPECT_EQ(result["totalGroups"], 1);
  EXPECT_EQ(result["sequences"], json::array());
  EXPECT_EQ(result["seqCount"], 0);
  // One group of two: fractal.mov matches nothing at threshold 14.
  ASSERT_EQ(result["groups"].size(), 1u);
  const json& group = result["groups"][0];
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0]["name"], "clip big.mkv") << "the larger picture seeds";
  EXPECT_EQ(group[0]["width"], 320);
  EXPECT_EQ(group[1]["path"], (files / "clip.mp4").string());
  EXPECT_NEAR(group[1]["duration"].get<double>(), 4.0, 0.1);
  EXPECT_NE(host.log().find("[simvideos] 3 videos, 3 read, 0 cache hits"), std::string::npos) << host.log();
  // Threshold 0 splits the pair without a new run; the status call alone regroups the finished
  // result.
  EXPECT_EQ(wait_finished(host, 0)["result"]["totalGroups"], 0) << "regrouped at another threshold";

  // The second run is served from the cache file.
  host.call_json("sim_videos_start", {{"id", 0}, {"minSize", 0}});
  json again = wait_finished(host, 14);
  // Every file is a cache hit, so no bytes are read.
  EXPECT_EQ(again["cacheHits"], 3);
  EXPECT_EQ(again["readBytes"], 0);
  EXPECT_EQ(again["result"]["totalGroups"], 1);
  EXPECT_TRUE(fs::exists(fs::path(host.data_dir()) / "video-hash-cache-v2.json"));

  const std::string clip = (files / "clip.mp4").string();
  // Asks for still number 2 of the 4-second clip; the JPEG bytes come back as the reply body.
  auto [ok, still] = host.call("sim_video_frame", {{"path", clip}, {"index", 2}, {"duration", 4.0}});
  ASSERT_TRUE(ok) << still;
  EXPECT_EQ(jpeg_size(still), std::make_pair(200, 150));
  // Index 5 is past the stills of this clip.
  EXPECT_EQ(host.call("sim_video_frame", {{"path", clip}, {"index", 5}, {"duration", 4.0}}),
            std::make_pair(false, std::string("沒有這張影格")));
  // With a folder that has no tools, the missing ffmpeg is reported before the bad index.
  EXPECT_EQ(host.call("sim_video_frame",
                      {{"path", clip}, {"index", 5}, {"duration", 4.0}, {"dir", empty.string()}}),
            std::make_pair(false, std::string("需要安裝 ffmpeg")));
  // A path with a concat: prefix is refused with the same unreadable-video text.
  EXPECT_EQ(host.call("sim_video_frame", {{"path", "concat:" + clip}, {"index", 0}, {"duration", 4.0}}),
            std::make_pair(false, std::string("無法讀取這支影片")));
  EXPECT_EQ(host.call("sim_video_frame", {{"path", clip}, {"index", 0}, {"duration", 40.0}}),
            std::make_pair(false, std::string("無法讀取這支影片")))
      << "past the end";
}

// Preview pictures for a video, a PNG, the same PNG under a .dat name, plain text, a folder and an
// unknown id.
TEST(PreviewImageThroughHost, PicturesStillsAndRefusals) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("DALE_MARK_NO_FFMPEG", std::nullopt);
  test::TempDir fixture;
  const fs::path files = fs::path(fixture.path()) / "files";
  fs::create_directories(files);
  fs::copy_file(clips->testsrc, files / "clip.mp4");
  const std::string png = (files / "picture.png").string();
  // Makes a 320×160 PNG from ffmpeg's lavfi test source; the path is single-quoted for the shell.
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=320x160 -frames:v 1 '" + png + "'").c_str()),
      0);
  fs::copy_file(png, files / "disguised.dat");
  test::write_text((files / "notes.txt").string(), "just text");
  Host host;
  if (!host.ok()) GTEST_SKIP() << host.skip_reason();
  host.listen();
  // Before a scan even id 0 gets the not-scanned text.
  EXPECT_EQ(host.call("preview_image", {{"id", 0}, {"max", 100}}),
            std::make_pair(false, std::string("尚未掃描")));
  ASSERT_NE(test::wait_scanned(host, files.string()), 0u) << host.log();
  auto id = [&](const std::string& name) {
    return host.call_json("id_of_path", {{"path", (files / name).string()}});
  };
  // ffmpegDir is null unless given; a folder with no ffmpeg in it makes the video preview fail.
  auto picture = [&](const std::string& name, uint32_t max, json dir = nullptr) {
    return host.call("preview_image", {{"id", id(name)}, {"max", max}, {"ffmpegDir", dir}});
  };
  // A max of 10 still yields 64×48 from the clip, so the expected size has a floor.
  auto [ok_small, small] = picture("clip.mp4", 10);
  ASSERT_TRUE(ok_small) << small;
  EXPECT_EQ(jpeg_size(small), std::make_pair(64, 48));
  // The 320×160 picture at max 5000 comes back 1200×600: enlarged, capped at 1200 wide and kept at
  // 2:1.
  auto [ok_big, big] = picture("picture.png", 5000);
  ASSERT_TRUE(ok_big) << big;
  EXPECT_EQ(jpeg_size(big), std::make_pair(1200, 600));
  EXPECT_TRUE(picture("disguised.dat", 100).first) << "a picture under another name still shows";
  EXPECT_EQ(picture("notes.txt", 100), std::make_pair(false, std::string("無法預覽")));
  EXPECT_EQ(picture("clip.mp4", 100, files.string()), std::make_pair(false, std::string("無法預覽")))
      << "no tools";
  // Id 0 is the scanned root folder.
  EXPECT_EQ(host.call("preview_image", {{"id", 0}, {"max", 100}}),
            std::make_pair(false, std::string("無法預覽")))
      << "a folder";
  // An id beyond the tree gets the not-found text, not the preview refusal.
  EXPECT_EQ(host.call("preview_image", {{"id", 100000}, {"max", 100}}),
            std::make_pair(false, std::string("找不到這個項目")));
}

}  // namespace
}  // namespace kv::app
