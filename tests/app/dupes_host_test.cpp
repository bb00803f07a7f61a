// The duplicate search through the test host: idle status, start, poll, page, errors, a second start.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/host_client.h"
#include "fixtures/random_bytes.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Host;

// The status expected before any duplicate job has run: not running, stage 0, every counter zero
// and every result null. It is compared as a whole, so any added or renamed key breaks the
// equality.
const json kIdle = json::parse(
    R"({"running":false,"stage":0,"doneBytes":0,"totalBytes":0,"readBytes":0,"cacheHits":0,"elapsedMs":null,)"
    R"("groups":null,"wasted":null,"programGroups":null,"programWasted":null})");

// Starts a scan of `root` and waits for its last progress event; the scan id, or 0.
uint64_t scan_and_wait(Host& host, const std::string& root) {
  // Listening starts before start_scan, so it is already in place when the scan's done event
  // arrives for wait_event.
  host.listen();
  json started = host.call_json("start_scan", {{"path", root}});
  // An error reply is not an object. It yields 0, which the tests reject with ASSERT_NE.
  if (!started.is_object()) return 0;
  const uint64_t id = started["scanId"];
  // A wait that gives up also yields 0, so a nonzero result means both the start and the finish
  // were seen.
  return host.wait_event(test::done_of(id)) ? id : 0;
}

json wait_done(Host& host) {
  // Polls until the job reports stage 3 and is no longer running. The tests read groups and
  // counters from the status this returns.
  return host.poll("dupes_status", [](const json& s) { return s["running"] == false && s["stage"] == 3; });
}

TEST(DupesThroughHost, StartPollPageAndRerun) {
  Host host;
  // Without a built host binary the test is skipped rather than failed.
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  // Before any scan: the idle status, a cancel that answers null, and start and groups both
  // refused with the not-scanned message.
  EXPECT_EQ(host.call_json("dupes_status"), kIdle);
  EXPECT_EQ(host.call_json("dupes_cancel"), json(nullptr));
  EXPECT_EQ(host.call("dupes_start", {{"id", 0}, {"minSize", 0}, {"exts", json::array()}}),
            std::make_pair(false, std::string("尚未掃描")));
  EXPECT_EQ(host.call("dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}}),
            std::make_pair(false, std::string("尚未掃描")));

  // The fixture holds three copies of one 300000-byte random file (seed 1) in separate folders,
  // plus two identical 10-byte text files.
  test::TempDir fixture;
  const std::string big = test::random_bytes(300000, 1);
  test::write_text(fixture / "a/one.bin", big);
  test::write_text(fixture / "b/two.bin", big);
  test::write_text(fixture / "c/three.bin", big);
  test::write_text(fixture / "a/x.txt", "small twin");
  test::write_text(fixture / "b/y.txt", "small twin");
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();

  // The root's file count plus dir count plus one is taken as an id beyond every node, so
  // dupes_start must refuse it.
  const uint64_t nodes = host.call_json("node_info", {{"id", 0}})["files"].get<uint64_t>() +
                         host.call_json("node_info", {{"id", 0}})["dirs"].get<uint64_t>() + 1;
  EXPECT_EQ(host.call("dupes_start", {{"id", nodes}, {"minSize", 0}, {"exts", json::array()}}),
            std::make_pair(false, "節點 " + std::to_string(nodes) + " 不存在"));
  EXPECT_EQ(host.call_json("dupes_status"), kIdle);  // the refused start changed nothing

  // An accepted start answers null at once; the job runs on and is followed by polling.
  EXPECT_EQ(host.call_json("dupes_start", {{"id", 0}, {"minSize", 0}, {"exts", json::array()}}),
            json(nullptr));
  json done = wait_done(host);
  // Two groups: the three big copies and the two small ones. Wasted space counts every copy but
  // one: 2 × 300000 + 1 × 10 = 600010.
  EXPECT_EQ(done["groups"], 2);
  EXPECT_EQ(done["wasted"], 2 * 300000 + 10);
  EXPECT_EQ(done["programGroups"], 0);
  // The expected reads are three of 131072 bytes, three full 300000-byte reads, and 10 + 10 for
  // the small pair, giving 1293236.
  EXPECT_EQ(done["readBytes"], 3 * 131072 + 3 * 300000 + 20);
  EXPECT_TRUE(done["elapsedMs"].is_number());

  json page = host.call_json("dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}});
  ASSERT_EQ(page.size(), 2u);
  // The 300000-byte group comes first, ahead of the 10-byte one.
  EXPECT_EQ(page[0]["size"], 300000);
  EXPECT_EQ(page[0]["rows"].size(), 3u);
  // rfind with position 0 returns 0 only when the folder starts with the fixture path.
  EXPECT_EQ(page[0]["rows"][0]["folder"].get<std::string>().rfind(fixture.path(), 0), 0u);
  EXPECT_EQ(page[0]["lockedWhy"], json::array());
  // An offset past the two groups, a zero limit, and needed set to true each give an empty page
  // for this fixture.
  EXPECT_EQ(host.call_json("dupes_groups", {{"offset", 2}, {"limit", 10}, {"needed", false}}), json::array());
  EXPECT_EQ(host.call_json("dupes_groups", {{"offset", 0}, {"limit", 0}, {"needed", false}}), json::array());
  EXPECT_EQ(host.call_json("dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", true}}), json::array());

  // A rerun takes everything from the cache file the first run saved.
  EXPECT_TRUE(std::filesystem::exists(host.data_dir() + "/hash-cache.bin"));
  host.call_json("dupes_start", {{"id", 0}, {"minSize", 0}, {"exts", json::array()}});
  json again = wait_done(host);
  // No bytes are read on the second run. The 5 + 3 = 8 hits match the "8 cache hits" in the
  // summary line checked below.
  EXPECT_EQ(again["readBytes"], 0);
  EXPECT_EQ(again["cacheHits"], 5 + 3);
  EXPECT_EQ(again["groups"], 2);
  EXPECT_NE(host.log().find("[dupes] 2 groups + 0 program-copy groups, read 0.00 GB, 8 cache hits,"),
            std::string::npos)
      << host.log();
}

// Twelve copies of an 8 MiB file (8 << 20 = 8388608 bytes) leave the first job with work still
// pending when the second start arrives.
TEST(DupesThroughHost, ASecondStartCancelsTheFirst) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  test::TempDir fixture;
  const std::string big = test::random_bytes(8 << 20, 2);
  for (int i = 0; i < 12; ++i) test::write_text(fixture / ("d" + std::to_string(i) + "/big.bin"), big);
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();
  host.call_json("dupes_start", {{"id", 0}, {"minSize", 0}, {"exts", json::array()}});
  // The second start keeps only "txt" files. None exist, so its result has zero groups and zero
  // total bytes.
  host.call_json("dupes_start", {{"id", 0}, {"minSize", 0}, {"exts", {"txt"}}});
  json done = wait_done(host);
  EXPECT_EQ(done["groups"], 0);
  EXPECT_EQ(done["totalBytes"], 0);
  // Both jobs wrote their line; the first one stopped early.
  for (int i = 0; i < 100 && host.log().find("[dupes]") == host.log().rfind("[dupes]"); ++i)
    std::this_thread::sleep_for(50ms);
  // find differing from rfind means "[dupes]" occurs at least twice. The loop above waits up to
  // 100 × 50 ms = 5 s for the second line.
  EXPECT_NE(host.log().find("[dupes]"), host.log().rfind("[dupes]"));
}

}  // namespace
}  // namespace kv::app
