// Similar folders and the comparison of two folders through the test host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/host_client.h"
#include "fixtures/random_bytes.h"

namespace kv::app {
namespace {

using nlohmann::json;
using test::Host;
namespace fs = std::filesystem;

// Returns 0 if the scan cannot start or its done event never comes. A nonzero result is the scan's
// id.
uint64_t scan_and_wait(Host& host, const std::string& root) {
  json started = host.call_json("start_scan", {{"path", root}});
  if (!started.is_object()) return 0;
  const uint64_t id = started["scanId"];
  return host.wait_event(test::done_of(id)) ? id : 0;
}

// Polls the status until running is false and returns that last status.
json wait_finished(Host& host) {
  return host.poll("sim_folders_status",
                   [](const json& s) { return s.is_object() && s["running"] == false; });
}

uint64_t node_count(Host& host) {
  json root = host.call_json("node_info", {{"id", 0}});
  // Adds the root to the file and directory counts. The tests use the result as an id that names
  // no node.
  return root["files"].get<uint64_t>() + root["dirs"].get<uint64_t>() + 1;
}

TEST(SimilarFoldersThroughHost, IdenticalPairsAreVerifiedAndOthersDropped) {
  test::EnvGuard env;
  env.set("KORVELUND_TEST_HOOKS", "1");
  // The hook's 300 ms pause gives the cancel below time to land before verification starts.
  env.set("KORVELUND_TEST_SIMFOLDERS_PAUSE_MS", "300");
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  host.listen();
  EXPECT_EQ(host.call_json("sim_folders_status"), json(nullptr));
  // Before any scan, both starting a search and comparing folders are refused.
  EXPECT_EQ(host.call("sim_folders_start", {{"id", 0}}), std::make_pair(false, std::string("尚未掃描")));
  EXPECT_EQ(host.call("sim_folders_compare", {{"a", 0}, {"b", 0}}),
            std::make_pair(false, std::string("尚未掃描")));

  test::TempDir fixture;
  // Twelve 1 MiB files go into each of four folders. photos and backup/photos-copy get identical
  // bytes from the same seeds. The lookalike folders use other seeds, so they match on names and
  // sizes only. Four folders give six candidate pairs.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg",
                      data = test::random_bytes(1 << 20, static_cast<uint32_t>(i));
    test::write_text(fixture / ("photos/" + name), data);
    test::write_text(fixture / ("backup/photos-copy/" + name), data);
    // Same names and sizes, other bytes: four folders give six candidates, one pair verifies.
    test::write_text(fixture / ("lookalike-a/" + name),
                     test::random_bytes(1 << 20, 100 + static_cast<uint32_t>(i)));
    test::write_text(fixture / ("lookalike-b/" + name),
                     test::random_bytes(1 << 20, 200 + static_cast<uint32_t>(i)));
  }
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();
  // A finished scan resets the similar-folders status to null.
  EXPECT_EQ(host.call_json("sim_folders_status"), json(nullptr));

  // An id past every node finishes at stage 1 with a total of 0 and an empty result.
  host.call_json("sim_folders_start", {{"id", node_count(host)}});
  json refused = wait_finished(host);
  EXPECT_EQ(refused["stage"], 1);
  EXPECT_EQ(refused["total"], 0);
  EXPECT_EQ(refused["result"], json::array());

  host.call_json("sim_folders_start", {{"id", 0}});
  json done = wait_finished(host);
  EXPECT_EQ(done["stage"], 3);
  EXPECT_EQ(done["cancelled"], false);
  ASSERT_EQ(done["result"].size(), 1u) << done.dump();
  const json& pair = done["result"][0];
  EXPECT_EQ(pair["similarity"], 1.0);
  // 12 << 20 = 12 × 1048576 = 12582912 bytes, which is all twelve files.
  EXPECT_EQ(pair["shared"], 12 << 20);
  EXPECT_EQ(pair["aBytes"], pair["shared"]);
  EXPECT_EQ(pair["bBytes"], pair["shared"]);
  EXPECT_EQ(std::set<std::string>({pair["aPath"], pair["bPath"]}),
            std::set<std::string>({fixture / "photos", fixture / "backup/photos-copy"}));
  EXPECT_EQ(done["done"], done["total"]);
  EXPECT_NE(host.log().find("[simfolders] 6 candidates -> 1 pairs"), std::string::npos) << host.log();

  // Cancelled before the verification (the hook's pause): nothing of stage 2 is counted, the result is empty.
  host.call_json("sim_folders_start", {{"id", 0}});
  // Sent immediately after the start, so it arrives during the hook's pause.
  host.call_json("sim_cancel", {{"kind", "folders"}});
  json cancelled = wait_finished(host);
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["result"], json::array());
  EXPECT_LT(cancelled["done"].get<uint64_t>(), cancelled["total"].get<uint64_t>());
  // The reply is null here as well.
  EXPECT_EQ(host.call_json("sim_cancel", {{"kind", "Images"}}), json(nullptr));

  test::TempDir other;
  test::write_text(other / "x", "x");
  // A new scan clears the previous result.
  ASSERT_NE(scan_and_wait(host, other.path()), 0u);
  EXPECT_EQ(host.call_json("sim_folders_status"), json(nullptr));
}

TEST(SimilarFoldersThroughHost, CompareTwoFolders) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  host.listen();
  test::TempDir fixture;
  // The fixture covers several cases. same.bin is identical in both folders. sized.txt differs in
  // size. bytes.bin has the same size but different content. The photo names differ only by case,
  // including Ä against ä. only-a exists in a alone. node_modules/m.js sits in a subfolder.
  // b/link.bin is a symlink.
  test::write_text(fixture / "a/same.bin", test::random_bytes(200000, 1));
  test::write_text(fixture / "b/same.bin", test::random_bytes(200000, 1));
  test::write_text(fixture / "a/sized.txt", std::string(100, 's'));
  test::write_text(fixture / "b/sized.txt", std::string(300, 's'));
  test::write_text(fixture / "a/bytes.bin", std::string(5000, 'x'));
  test::write_text(fixture / "b/bytes.bin", std::string(5000, 'y'));
  test::write_text(fixture / "a/Photo\xC3\x84.JPG", "pic");
  test::write_text(fixture / "b/photo\xC3\xA4.jpg", "pic");
  test::write_text(fixture / "a/only-a", "1");
  test::write_text(fixture / "a/node_modules/m.js", "module");
  fs::create_symlink(fixture / "a/same.bin", fixture / "b/link.bin");
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();
  auto id = [&](const std::string& rel) { return host.call_json("id_of_path", {{"path", fixture / rel}}); };

  json self = host.call_json("sim_folders_compare", {{"a", id("a")}, {"b", id("a")}});
  // a compared with itself counts five of its six files as the same. The other groups are empty.
  EXPECT_EQ(self["same"]["count"], 5);
  for (const char* g : {"onlyA", "onlyB", "differ"})
    EXPECT_EQ(self[g], json::parse(R"({"count":0,"bytes":0,"top":[]})")) << g;

  json c = host.call_json("sim_folders_compare", {{"a", id("a")}, {"b", id("b")}});
  // same holds same.bin and the photo pair, whose names match without regard to case.
  // node_modules/m.js appears in no group, and the link in b counts nowhere.
  EXPECT_EQ(c["same"]["count"], 2) << c.dump();
  EXPECT_EQ(c["differ"]["count"], 2);
  // 5300 is 5000 for bytes.bin plus 300 for sized.txt. bytes.bin leads top as the larger entry.
  EXPECT_EQ(c["differ"]["bytes"], 5300);
  EXPECT_EQ(c["differ"]["top"][0], json({"bytes.bin", 5000}));
  EXPECT_EQ(c["onlyA"], json::parse(R"({"count":1,"bytes":1,"top":[["only-a",1]]})"));
  EXPECT_EQ(c["onlyB"]["count"], 0);

  // A repeated comparison reads nothing and leaves the cache file as it was.
  const std::string cache = host.data_dir() + "/hash-cache.bin";
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  EXPECT_EQ(host.call_json("sim_folders_compare", {{"a", id("a")}, {"b", id("b")}}), c);
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  // An unchanged inode and nanosecond mtime show the cache file was not rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A b id that names no node is refused.
  EXPECT_EQ(host.call("sim_folders_compare", {{"a", id("a")}, {"b", node_count(host)}}),
            std::make_pair(false, std::string("找不到這個資料夾")));
}

}  // namespace
}  // namespace kv::app
