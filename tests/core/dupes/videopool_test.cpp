// Fingerprinting runs over real clips, with fake tools wrapped around the real ones where a failure or
// a slow run must be shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/dupes/simvideos.h"
#include "fixtures/temp_tree.h"
#include "fixtures/video_clips.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The modification time is derived from the id, so each item gets its own, and a test can shift it
// to force a cache miss.
MediaItem item_of(const std::string& path, uint32_t id) {
  return MediaItem{path, fs::file_size(path), id, 1700000000 + id};
}

// Tools that log each run to `log` and then run the real program.
VideoTools logging_tools(const fs::path& bin, const fs::path& log, const std::string& ffmpeg_extra = "",
                         const std::string& ffprobe_extra = "") {
  // Quoted so the log path survives inside the shell script.
  const std::string l = test::shell_quote(log.string());
  // Each wrapper appends its tool's name to the log and runs the extra snippet, which may exit
  // early or sleep. It then hands its arguments to the real program.
  test::write_tool(bin / "ffmpeg",
                   "echo ffmpeg >> " + l + "\n" + ffmpeg_extra + "exec /usr/bin/ffmpeg \"$@\"");
  test::write_tool(bin / "ffprobe",
                   "echo ffprobe >> " + l + "\n" + ffprobe_extra + "exec /usr/bin/ffprobe \"$@\"");
  return VideoTools{(bin / "ffmpeg").string(), (bin / "ffprobe").string()};
}

TEST(VideoPool, FingerprintsGroupAndARerunStartsNoProcess) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const fs::path log = dir.path() / "runs";
  const VideoTools tools = logging_tools(dir.path() / "bin", log);
  const std::vector<MediaItem> items = {item_of(clips->testsrc, 1), item_of(clips->mandel, 2),
                                        item_of(clips->audio, 3), item_of(clips->testsrc320, 4)};
  VideoCache cache;
  SimProgress progress;
  // Two workers fingerprint four files. The sound-only clip yields no VideoHash, and the results
  // keep the input order.
  std::vector<VideoHash> found = video_pool(tools, items, cache, progress, 2);
  ASSERT_EQ(found.size(), 3u) << "sound only gives nothing";
  EXPECT_EQ(found[0].id, 1u);
  EXPECT_EQ(found[1].id, 2u);
  EXPECT_EQ(found[2].id, 4u);
  EXPECT_EQ(found[2].width, 320u);
  EXPECT_EQ(found[2].frames.size(), 5u);
  // Every file is counted as done and as read, the failed one included.
  EXPECT_EQ(progress.total.load(), 4u);
  EXPECT_EQ(progress.done.load(), 4u);
  EXPECT_EQ(progress.cache_hits.load(), 0u);
  EXPECT_EQ(progress.read_bytes.load(), items[0].size + items[1].size + items[2].size + items[3].size);
  EXPECT_EQ(cache.map.size(), 3u);
  // Three new entries mark the cache for saving.
  EXPECT_TRUE(cache.changed);
  // The re-encoded clip is like its source; the other picture is not.
  EXPECT_EQ(video_group(found, 14), (MediaGroups{{2, 0}}));

  const std::string file = (dir.path() / "video-hash-cache-v2.json").string();
  ASSERT_TRUE(video_cache_save(cache, file));
  // Clearing the log lets the second run show which processes it started.
  fs::remove(log);
  VideoCache again = video_cache_load(file);
  SimProgress second;
  std::vector<VideoHash> cached = video_pool(tools, items, again, second, 2);
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached[2].frames, found[2].frames);
  EXPECT_EQ(cached[2].duration, found[2].duration);
  EXPECT_EQ(second.cache_hits.load(), 3u);
  // The sound-only file has no cache entry, so it alone is probed and read again.
  EXPECT_EQ(second.read_bytes.load(), items[2].size) << "only the video that failed is read again";
  EXPECT_EQ(test::read_text(log), "ffprobe\n") << "no process for the cached videos";
  EXPECT_FALSE(again.changed) << "the failed video stores nothing: no save";

  // A new modification time is a miss, fingerprinted afresh.
  std::vector<MediaItem> touched = items;
  // A changed modification time makes the stored entry a miss.
  touched[0].mtime += 1;
  fs::remove(log);
  SimProgress third;
  video_pool(tools, {touched[0]}, again, third, 1);
  EXPECT_EQ(third.cache_hits.load(), 0u);
  // The fresh fingerprint replaces the entry under the same path, with the new time.
  EXPECT_EQ(again.map.at(clips->testsrc).mtime, touched[0].mtime);
  EXPECT_TRUE(again.changed);
}

TEST(VideoPool, AStillThatFailsLeavesTheVideoOutUncached) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  // The clip is 4 s long: its 70 % still is asked for at 2.800.
  const VideoTools tools = logging_tools(dir.path() / "bin", dir.path() / "runs",
                                         "case \" $* \" in *\" 2.800 \"*) exit 0;; esac\n");
  const MediaItem item = item_of(clips->testsrc, 1);
  VideoCache cache;
  cache.map[item.path] = VideoCacheEntry{1, 2, 3, 4, 5, {}};  // an older entry stays as it was
  SimProgress progress;
  // The fake tool's early exit leaves that still missing, so the video yields nothing and its
  // older cache entry is left alone.
  EXPECT_TRUE(video_pool(tools, {item}, cache, progress, 1).empty());
  EXPECT_EQ(progress.done.load(), 1u);
  EXPECT_EQ(progress.read_bytes.load(), item.size);
  EXPECT_EQ(cache.map.at(item.path).size, 1u);
  // One probe and four still extractions are started.
  EXPECT_EQ(test::read_text(dir.path() / "runs"), "ffprobe\nffmpeg\nffmpeg\nffmpeg\nffmpeg\n");
}

TEST(VideoPool, CancelStopsShortAndKeepsWhatFinished) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  // A 0.3 s sleep in every probe keeps eight files on one worker slow enough to be cut short.
  const VideoTools tools = logging_tools(dir.path() / "bin", dir.path() / "runs", "", "sleep 0.3\n");
  std::vector<MediaItem> items;
  for (uint32_t i = 0; i < 8; ++i) {
    const std::string copy = (dir.path() / ("copy" + std::to_string(i) + ".mp4")).string();
    fs::copy_file(clips->testsrc, copy);
    items.push_back(item_of(copy, i));
  }
  VideoCache cache;
  SimProgress progress;
  // Waits up to about five seconds for the first finished file, then asks the pool to stop.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && progress.done.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    progress.cancelled.store(true);
  });
  std::vector<VideoHash> found = video_pool(tools, items, cache, progress, 1);
  canceller.join();
  // At least one video finished before the cancel took effect, yet not every file was done.
  EXPECT_GE(found.size(), 1u);
  EXPECT_LT(progress.done.load(), progress.total.load());
  EXPECT_EQ(cache.map.size(), found.size()) << "every finished video is cached, nothing else";
  for (const VideoHash& v : found) EXPECT_TRUE(cache.map.contains(v.path));
}

TEST(VideoPool, ADamagedCacheFileIsReplacedByTheRun) {
  const test::VideoClips* clips = test::video_clips();
  if (!clips) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const std::string file = (dir.path() / "video-hash-cache-v2.json").string();
  // A file with one malformed entry next to a well-formed one.
  test::write_text(file, R"({"map":{"/old.mp4":[1,2,3,4,5,[],7],"/kept.mp4":[1,2,3,4,5,[]]}})");
  VideoCache cache = video_cache_load(file);
  EXPECT_TRUE(cache.map.empty()) << "one entry of seven elements empties it";
  SimProgress progress;
  video_pool(VideoTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, {item_of(clips->testsrc, 1)}, cache, progress,
             1);
  ASSERT_TRUE(video_cache_save(cache, file));
  VideoCache saved = video_cache_load(file);
  // Saving writes the run's cache whole, so the file holds only the clip fingerprinted now.
  EXPECT_EQ(saved.map.size(), 1u);
  EXPECT_TRUE(saved.map.contains(clips->testsrc));
}

}  // namespace
}  // namespace kv
