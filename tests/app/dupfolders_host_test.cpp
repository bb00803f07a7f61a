// The duplicate-folder search through the test host: status before and after, refused ids, the
// 300-group cut, a second start, another scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/host_client.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Host;

// Unlike a listen-first helper, this one does not call listen; the test calls host.listen() itself
// before scanning.
uint64_t scan_and_wait(Host& host, const std::string& root) {
  json started = host.call_json("start_scan", {{"path", root}});
  if (!started.is_object()) return 0;
  const uint64_t id = started["scanId"];
  return host.wait_event(test::done_of(id)) ? id : 0;
}

// Before any job the status is null. The is_object check keeps the predicate from indexing into
// null and keeps polling until a real status arrives.
json wait_finished(Host& host) {
  return host.poll("dup_folders_status",
                   [](const json& s) { return s.is_object() && s["running"] == false; });
}

// A sparse file: its size without its blocks.
void sparse(const std::filesystem::path& p, uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  test::write_text(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

TEST(DupFoldersThroughHost, StatusStartAndCut) {
  Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  host.listen();
  // A null status and a refused start are the state before any scan.
  EXPECT_EQ(host.call_json("dup_folders_status"), json(nullptr));
  EXPECT_EQ(host.call("dup_folders_start", {{"id", 0}}), std::make_pair(false, std::string("尚未掃描")));

  // 350 pairs of folders, each pair with its own file size, so 350 groups.
  test::TempDir fixture;
  // Sizes run from 1048576 to 1048925, one size per pair, so the 700 files form 350 two-folder
  // groups while being sparse on disk.
  for (int i = 0; i < 350; ++i)
    for (const char* side : {"a", "b"})
      sparse(fixture / (side + std::to_string(i) + "/f.bin"), (1 << 20) + i);
  ASSERT_NE(scan_and_wait(host, fixture.path()), 0u) << host.log();
  json root = host.call_json("node_info", {{"id", 0}});
  const uint64_t nodes = root["files"].get<uint64_t>() + root["dirs"].get<uint64_t>() + 1;

  // Unlike dupes_start, an unknown id is accepted here. The job finishes with an empty result and
  // writes no log line.
  EXPECT_EQ(host.call_json("dup_folders_start", {{"id", nodes}}), json(nullptr));
  json refused = wait_finished(host);
  EXPECT_EQ(refused["result"], json::array());
  EXPECT_TRUE(refused["elapsedMs"].is_number());
  EXPECT_EQ(host.log().find("[dupfolders]"), std::string::npos);

  host.call_json("dup_folders_start", {{"id", 0}});
  host.call_json("dup_folders_start", {{"id", 0}});
  json done = wait_finished(host);
  // The 350 groups are cut to 300 in the result.
  ASSERT_EQ(done["result"].size(), 300u);
  const json& first = done["result"][0];
  // The first group is the largest, i = 349: 1048576 + 349 = 1048925 bytes, from folders a349 and
  // b349.
  EXPECT_EQ(first["size"], (1 << 20) + 349);
  EXPECT_EQ(first["files"], 1);
  ASSERT_EQ(first["paths"].size(), 2u);
  EXPECT_EQ(first["paths"][0], fixture / "a349");
  EXPECT_EQ(first["folders"][1]["name"], "b349");
  EXPECT_EQ(done["done"], done["total"]);
  // The finished status has exactly five keys.
  EXPECT_EQ(json(done).size(), 5u);
  // Waits up to 5 s for the second "-> 350 groups" line. The check after it needs both jobs' lines
  // in the log.
  for (int i = 0; i < 100 && host.log().find("-> 350 groups") == host.log().rfind("-> 350 groups"); ++i)
    std::this_thread::sleep_for(50ms);
  // Both starts ran to their line; only the second job is reported.
  EXPECT_NE(host.log().find("350 candidate groups -> "), host.log().rfind("350 candidate groups -> "))
      << host.log();

  // A scan of another folder resets the duplicate-folder status to null.
  test::TempDir other;
  test::write_text(other / "x", "x");
  ASSERT_NE(scan_and_wait(host, other.path()), 0u);
  EXPECT_EQ(host.call_json("dup_folders_status"), json(nullptr));
}

}  // namespace
}  // namespace kv::app
