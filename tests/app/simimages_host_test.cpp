// Similar pictures and thumbnails through the test host: the job, its cache file, the status-time
// grouping and sim_thumb.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/host_client.h"
#include "core/dupes/imageio.h"
#include "fixtures/pictures.h"

namespace kv::app {
namespace {

using nlohmann::json;
using test::Host;
namespace fs = std::filesystem;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Restarts the search one past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

json finished(Host& host, uint32_t threshold = 4) {
  // The threshold is passed with every poll, so the returned status is grouped at that threshold.
  return host.poll("sim_images_status", [](const json& s) { return s.is_object() && s["running"] == false; },
                   {{"threshold", threshold}});
}

json run_search(Host& host, const json& id, uint32_t threshold = 4) {
  // Starts with minSize 0, then waits for the job to finish.
  host.call_json("sim_images_start", {{"id", id}, {"minSize", 0}});
  return finished(host, threshold);
}

TEST(SimilarPicturesThroughHost, SearchCacheAndGrouping) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  test::EnvGuard env;
  env.set("KORVELUND_TEST_HOOKS", "1");
  // The 400 ms pause keeps the job running long enough for the running-status check below.
  env.set("KORVELUND_TEST_SIMIMAGES_PAUSE_MS", "400");
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  host.listen();
  EXPECT_EQ(host.call("sim_images_start", {{"id", 0}, {"minSize", 0}}),
            std::make_pair(false, std::string("尚未掃描")));
  EXPECT_EQ(host.call("sim_images_status", {{"threshold", 4}}),
            std::make_pair(false, std::string("尚未掃描")));

  test::TempDir tmp;
  const fs::path fixture = tmp.path();
  // photo.png and photo copy.jpg come from the same drawing, the second as a quality-90 JPEG. The
  // five scans reuse it under numbered names. other.png and the 1000x200 panorama are different
  // pictures.
  const std::string art =
      "-size 300x200 gradient:'rgb(240,200,40)'-'rgb(20,40,160)' -swirl 200 "
      "-fill white -draw 'circle 100,100 140,140'";
  const fs::path pics = fixture / "pics";
  ASSERT_FALSE(test::make_picture(pics, "photo.png", art).empty());
  ASSERT_FALSE(test::make_picture(pics, "photo copy.jpg", art + " -quality 90").empty());
  ASSERT_FALSE(
      test::make_picture(pics, "other.png", "-size 300x200 gradient:black-white -rotate 90").empty());
  ASSERT_FALSE(
      test::make_picture(pics, "panorama.png", "-size 1000x200 gradient:red-blue -swirl 90").empty());
  for (int i = 1; i <= 5; ++i)
    ASSERT_FALSE(test::make_picture(fixture / "scans", "scan " + std::to_string(i) + ".jpg", art).empty());
  // Neither the text file nor the empty folder counts as a picture.
  test::write_text((pics / "notes.txt").string(), "not a picture");
  fs::create_directories(fixture / "empty");
  ASSERT_NE(test::wait_scanned(host, fixture.string()), 0u) << host.log();
  EXPECT_EQ(host.call_json("sim_images_status", {{"threshold", 4}}), json(nullptr));
  auto id = [&](const std::string& rel) {
    return host.call_json("id_of_path", {{"path", (fixture / rel).string()}});
  };

  // While it runs: counters only, no result and no grouping.
  host.call_json("sim_images_start", {{"id", 0}, {"minSize", 0}});
  const json running = host.call_json("sim_images_status", {{"threshold", 4}});
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["result"], json(nullptr));
  EXPECT_EQ(running["elapsedMs"], json(nullptr));
  const json done = finished(host);
  // Asking again at the same threshold returns the same status. The log shows a single grouping,
  // so the groups were not computed again.
  EXPECT_EQ(host.call_json("sim_images_status", {{"threshold", 4}}), done);
  EXPECT_EQ(count_of(host.log(), "[simgroups] threshold 4: 1 groups"), 1u) << host.log();
  EXPECT_EQ(count_of(host.log(), "[simgroups]"), 1u);
  // Nine pictures: four in pics and five scans. notes.txt is not counted.
  EXPECT_EQ(done["total"], 9);
  EXPECT_EQ(done["cacheHits"], 0);
  EXPECT_EQ(done["stage"], 0);
  EXPECT_EQ(done["cancelled"], false);
  const json& result = done["result"];
  EXPECT_EQ(result["files"], 9);
  // The only group is the photo pair. The five identical scans are reported as a sequence instead.
  ASSERT_EQ(result["groups"].size(), 1u) << result.dump();
  std::set<std::string> names;
  for (const json& row : result["groups"][0]) {
    names.insert(row["name"]);
    EXPECT_EQ(row["folder"], (pics).string());
    EXPECT_EQ(row["width"], 300);
    EXPECT_EQ(row["duration"], 0);
    EXPECT_EQ(row["kept"], false);
  }
  EXPECT_EQ(names, (std::set<std::string>{"photo.png", "photo copy.jpg"}));
  EXPECT_EQ(result["more"], json::array({0}));
  ASSERT_EQ(result["sequences"].size(), 1u);
  // The number in the file names is replaced by #.
  EXPECT_EQ(result["sequences"][0]["pattern"], "scan #.jpg");
  EXPECT_EQ(result["sequences"][0]["count"], 5);
  EXPECT_EQ(result["sequences"][0]["firstPath"], (fixture / "scans/scan 1.jpg").string());
  EXPECT_EQ(result["seqFiles"], 5);
  EXPECT_NE(host.log().find("[simimages] 9 pictures, 9 hashed, read "), std::string::npos) << host.log();
  // Another threshold groups again; every pair of pictures that are not long is similar at 128.
  const json all = host.call_json("sim_images_status", {{"threshold", 128}});
  // Three files group at threshold 128: the photo pair and other.png. The panorama and the
  // sequence are left out.
  EXPECT_EQ(all["result"]["totalGroups"], 1);
  EXPECT_EQ(all["result"]["totalFiles"], 3);
  // The new threshold triggers a second grouping, which shows up as a second log line.
  EXPECT_EQ(count_of(host.log(), "[simgroups]"), 2u);

  // A rerun opens no picture.
  const json again = run_search(host, 0);
  // A rerun takes all nine pictures from the cache and reads zero bytes.
  EXPECT_EQ(again["cacheHits"], 9);
  EXPECT_EQ(again["readBytes"], 0);

  // The cache file: only a `map` loads (the long picture without its segments is decoded again);
  // a second `map` or trailing text leave it empty.
  const std::string cache_file = host.data_dir() + "/image-hash-cache.json";
  json cache = json::parse(test::read_text(cache_file));
  ASSERT_EQ(cache["map"].size(), 9u);
  // map holds one entry per picture. seg holds the single long picture, the panorama.
  ASSERT_EQ(cache["seg"].size(), 1u);
  const std::string only_map = json{{"map", cache["map"]}}.dump();
  test::write_text(cache_file, only_map);
  // With seg removed, the panorama misses, leaving 8 hits.
  EXPECT_EQ(run_search(host, 0)["cacheHits"], 8);
  // Drops the closing brace and appends a second map key, which invalidates the whole file.
  test::write_text(cache_file, only_map.substr(0, only_map.size() - 1) + ",\"map\":{}}");
  EXPECT_EQ(run_search(host, 0)["cacheHits"], 0);
  test::write_text(cache_file, only_map + "x");
  EXPECT_EQ(run_search(host, 0)["cacheHits"], 0);

  // An empty folder gives zero files, and the log line reports zero counts.
  const json empty = run_search(host, id("empty"));
  EXPECT_EQ(empty["result"]["files"], 0);
  EXPECT_NE(host.log().find("[simimages] 0 pictures, 0 hashed, read 0.00 GB, 0 cache hits"),
            std::string::npos);
  // An id that names no node finishes with a total of 0 and an empty result in which every count
  // is zero.
  const json missing = run_search(host, 100000);
  EXPECT_EQ(missing["total"], 0);
  EXPECT_EQ(missing["result"],
            json::parse(R"({"files":0,"groups":[],"more":[],"totalGroups":0,"totalFiles":0,)"
                        R"("sequences":[],"seqCount":0,"seqFiles":0,"seqBytes":0})"));

  // A touched picture misses once the scan shows its new time; the earlier job is not found.
  fs::last_write_time(pics / "other.png", fs::last_write_time(pics / "other.png") + std::chrono::hours(1));
  ASSERT_NE(test::wait_scanned(host, fixture.string()), 0u);
  EXPECT_EQ(host.call_json("sim_images_status", {{"threshold", 4}}), json(nullptr));
  const json touched = run_search(host, 0);
  EXPECT_EQ(touched["cacheHits"], 8);
  // readBytes equals the touched file's size, so only that file was read.
  EXPECT_EQ(touched["readBytes"], fs::file_size(pics / "other.png"));
}

TEST(SimilarPicturesThroughHost, ThumbnailsClampTheirBox) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string pic = test::make_picture(dir, "p.png", "-size 800x400 gradient:red-blue");
  // Returns the decoded thumbnail's size as "WxH", or the refusal text.
  auto size_of = [&](uint32_t max) {
    auto [ok, body] = host.call("sim_thumb", {{"path", pic}, {"max", max}});
    if (!ok) return std::string("refused: ") + body;
    auto jpeg = decode_image(body, "t.jpg");
    return jpeg ? std::to_string(jpeg->width) + "x" + std::to_string(jpeg->height)
                : std::string("not a JPEG");
  };
  // The source is 800x400, so the 2:1 aspect is kept. max 0 is raised to 32 wide, 100000 is capped
  // at 512, and 200 is used as given.
  EXPECT_EQ(size_of(0), "32x16");
  EXPECT_EQ(size_of(100000), "512x256");
  EXPECT_EQ(size_of(200), "200x100");
  test::write_text((dir / "notes.txt").string(), "text");
  // A text file and a directory are refused with the same message.
  EXPECT_EQ(host.call("sim_thumb", {{"path", (dir / "notes.txt").string()}, {"max", 100}}),
            std::make_pair(false, std::string("無法讀取這張圖片")));
  EXPECT_EQ(host.call("sim_thumb", {{"path", dir.string()}, {"max", 100}}),
            std::make_pair(false, std::string("無法讀取這張圖片")));
}

}  // namespace
}  // namespace kv::app
