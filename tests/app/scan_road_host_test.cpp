// The scan road and the command core through the test host, tried as a hostile caller and a careful
// user would: hostile bodies, a refresh while the walk runs, links and mount points, letter case, long
// paths, a root lost mid-walk, damaged rule files and a mount that never answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host_client.h"
#include "app/support.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::done_of;
using test::Host;
namespace fs = std::filesystem;

// Skips the test with the reason reported by the host. It is meant to be used right after each
// Host is built.
#define SKIP_WITHOUT(host) \
  if (!(host).ok()) GTEST_SKIP() << (host).skip_reason()

// Returns the first page of up to 100 children in ascending name order. The tests here read totals
// from it, not row order.
json children_of(Host& host, const json& id) {
  return host.call_json(
      "children",
      {{"id", id}, {"sort", "name"}, {"desc", false}, {"offset", 0}, {"limit", 100}, {"metric", "size"}});
}

// Reads size from node_info as an unsigned number. get throws if the field is missing or not a
// number.
uint64_t node_size(Host& host, const json& id) {
  return host.call_json("node_info", {{"id", id}})["size"].get<uint64_t>();
}

// Bytes of the regular files below `root`, as the disk has them.
uint64_t disk_bytes(const fs::path& root) {
  // Links add nothing to the sum: symlinked files are skipped, and recursive_directory_iterator
  // does not descend into directory links by default.
  uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) sum += e.file_size();
  return sum;
}

// An ASSERT here returns only from this helper, so the calling test keeps running after a failure.
void scan_and_wait(Host& host, const std::string& root, uint64_t id) {
  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], id);
  ASSERT_TRUE(host.wait_event(done_of(id))) << host.log();
}

// Polls every 50 ms, up to 200 times (10 s), until at least count saves are listed. It never fails
// on its own; callers check the count.
void wait_saved(Host& host, size_t count) {
  for (int i = 0; i < 200 && host.call_json("saved_indexes").size() < count; ++i)
    std::this_thread::sleep_for(50ms);
}

// Every hostile body must get a 400 with a short message, and the host must still answer plain
// commands afterwards.
TEST(HostileCalls, AreRefusedAndTheHostStaysUp) {
  Host host;
  SKIP_WITHOUT(host);
  // deep nests 300000 arrays, far past the 64-level limit. nested65 puts 65 arrays inside the
  // object, just past it.
  const std::string deep = "{\"rules\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
  const std::string nested65 = "{\"id\":0,\"x\":" + std::string(65, '[') + std::string(65, ']') + "}";
  const std::string nul = "/x/real\\u0000/etc";
  // A 3,000,000-digit string stands where a u32 is expected. The reply quotes only its first 80
  // characters plus the byte count.
  const std::string huge_id = "{\"id\":\"" + std::string(3000000, '7') + "\"}";
  struct Case {
    std::string command;
    std::string body;
    std::string reply;  // the whole reply, or its start when it ends with '*'
  } cases[] = {
      {"set_exclude_rules", deep,
       "invalid args for command `set_exclude_rules`: values nested deeper than 64 levels"},
      {"children", nested65, "invalid args for command `children`: values nested deeper than 64 levels"},
      {"start_scan", "{\"path\":\"" + nul + "\"}",
       "invalid args `path` for command `start_scan`: invalid value: a path or name holding a NUL character "
       "(\\0)"},
      {"id_of_path", "{\"path\":\"" + nul + "\"}", "invalid args `path` for command `id_of_path`: *"},
      {"open_index", "{\"root\":\"" + nul + "\"}", "invalid args `root` for command `open_index`: *"},
      {"volume_info", "{\"root\":\"" + nul + "\"}", "invalid args `root` for command `volume_info`: *"},
      {"set_exclude_rules", "{\"rules\":{\"names\":[\"a\\u0000b\"]}}",
       "invalid args `rules` for command `set_exclude_rules`: *"},
      {"node_info", huge_id,
       "invalid args `id` for command `node_info`: invalid type: string \"" + std::string(80, '7') +
           "\"… (3000000 bytes), expected u32"},
      {"log_from_webview", "{\"level\":\"warn] [forged\",\"message\":\"x\"}",
       "invalid args `level` for command `log_from_webview`: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 60));
    // post_raw sends the body text as given and returns the HTTP status together with the raw
    // reply.
    auto [status, body] = host.post_raw(c.command, c.body);
    EXPECT_EQ(status, 400);
    // A trailing '*' turns the check into a prefix match on everything before it.
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << body;
    } else {
      EXPECT_EQ(body, c.reply);
    }
    // However large the body, each refusal stays under 400 bytes.
    EXPECT_LT(body.size(), 400u);
  }
  // A body over the cap is refused while it arrives (or the connection is dropped mid-send).
  auto [status, body] = host.post_raw("start_scan", "{\"path\":\"/" + std::string(5u << 20, 'a') + "\"}");
  EXPECT_TRUE(status == 413 || status == 0) << status << " " << body;

  // A long console line is written once, cut; its level is a word of letters.
  EXPECT_EQ(host.call("log_from_webview", {{"level", "warn"}, {"message", std::string(3000000, 'm')}}),
            std::make_pair(true, std::string("null")));
  // The 3,000,000-character message lands once in the log with its start kept. The whole log stays
  // under 100000 bytes.
  const std::string log = host.log();
  EXPECT_NE(log.find("[webview:warn] mmm"), std::string::npos);
  EXPECT_NE(log.find("… (3000000 bytes, cut)"), std::string::npos);
  EXPECT_LT(log.size(), 100000u);
  // The level refused earlier, with its bracket and forged text, never reached the log.
  EXPECT_EQ(log.find("forged"), std::string::npos);

  EXPECT_TRUE(host.call("about").first);
  // No scan ran in this test, so id_of_path is refused while about still answers.
  EXPECT_EQ(host.call("id_of_path", {{"path", "/"}}), std::make_pair(false, std::string("尚未掃描")));
}

// a holds 25 folders with 1000 bytes each plus a 30-byte top file, and b holds 25 folders with 200
// bytes each. That makes 51 files and 52 folders below the root.
TEST(RefreshDuringAWalk, CountsEveryFileOnce) {
  // The network simulation paces the walk, so the refresh lands while sub-folders are still queued.
  Host host({"--simulate-network"});
  SKIP_WITHOUT(host);
  test::TempDir fixture;
  const std::string root = fixture.path();
  for (int i = 0; i < 25; ++i) {
    test::write_text(fixture / ("a/a" + std::to_string(i) + "/f"), std::string(1000, 'a'));
    test::write_text(fixture / ("b/b" + std::to_string(i) + "/g"), std::string(200, 'b'));
  }
  test::write_text(fixture / "a/top", std::string(30, 't'));
  host.listen();
  ASSERT_TRUE(host.connected());
  host.call_json("set_low_load", {{"threads", 1}, {"rate", 20}});

  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 1);
  // "a" is refreshed as soon as the root is listed; "b" once its own listing has queued its
  // sub-folders. Either way the walk still has folders of the grafted subtree in its queue.
  auto id_of = [&](const std::string& p) {
    // poll repeats id_of_path until it returns a number, that is, until the walk has added the
    // folder.
    return host.poll("id_of_path", [](const json& v) { return v.is_number(); }, {{"path", p}});
  };
  json a = id_of(root + "/a");
  ASSERT_TRUE(a.is_number());
  // The reply is 26: a0 to a24 plus top.
  EXPECT_EQ(host.call("refresh_folder", {{"id", a}}), std::make_pair(true, std::string("26")));
  json b = id_of(root + "/b");
  // Waits up to 200 × 10 ms for b's listing to show all 25 sub-folders before refreshing it.
  for (int i = 0; i < 200 && children_of(host, b)["total"] != 25; ++i) std::this_thread::sleep_for(10ms);
  // With a zero timeout this only checks the done event has not arrived yet; otherwise the refresh
  // would not overlap the walk.
  EXPECT_FALSE(host.wait_event(done_of(1), 0s)) << "the walk ended before the refresh";
  EXPECT_EQ(host.call("refresh_folder", {{"id", b}}), std::make_pair(true, std::string("25")));
  auto last = host.wait_event(done_of(1), 30s);
  ASSERT_TRUE(last) << host.log();
  EXPECT_EQ((*last)["cancelled"], false);

  // Sizes equal to the disk's bytes show that no file was counted by both the walk and a refresh.
  EXPECT_EQ(node_size(host, 0), disk_bytes(root));
  EXPECT_EQ(node_size(host, a), disk_bytes(fixture / "a"));
  EXPECT_EQ(node_size(host, b), disk_bytes(fixture / "b"));
  json info = host.call_json("node_info", {{"id", 0}});
  EXPECT_EQ(info["files"], 51);
  EXPECT_EQ(info["dirs"], 52);
  EXPECT_EQ(children_of(host, a)["total"], 26);
  EXPECT_EQ(children_of(host, b)["total"], 25);
}

// real (100 bytes) and swap (10 bytes) are plain folders. up is a link to the parent, and mnt is
// handed to the host as a mount with a 5000-byte file inside.
TEST(RefreshOfAReparseNode, IsRefused) {
  test::TempDir fixture;
  const std::string root = fixture.path();
  test::write_text(fixture / "real/f", std::string(100, 'r'));
  test::write_text(fixture / "swap/s", std::string(10, 's'));
  fs::create_directory(fixture / "mnt");
  fs::create_directory_symlink("..", fixture / "up");
  Host host({}, test::HostMounts{{fixture / "mnt"}, ""});
  SKIP_WITHOUT(host);
  test::write_text(host.inside(fixture / "mnt/inside"), std::string(5000, 'i'));
  host.listen();
  ASSERT_TRUE(host.connected());
  scan_and_wait(host, root, 1);
  const uint64_t total = node_size(host, 0);
  // 110 = 100 + 10: neither the up link nor the 5000 bytes under mnt were counted.
  EXPECT_EQ(total, 110u);

  // The link and the mount point both refuse a refresh with the same not-a-folder message.
  for (const char* name : {"up", "mnt"}) {
    json id = host.call_json("id_of_path", {{"path", root + "/" + name}});
    EXPECT_EQ(host.call("refresh_folder", {{"id", id}}),
              std::make_pair(false, "無法重新整理「" + root + "/" + name + "」：不是資料夾"));
  }
  // A folder that became a link since the scan is not followed either.
  json swap = host.call_json("id_of_path", {{"path", root + "/swap"}});
  // swap is turned into a link to real after the scan, and its old id is then refreshed.
  fs::remove_all(fixture / "swap");
  fs::create_directory_symlink(fixture / "real", fixture / "swap");
  EXPECT_EQ(host.call("refresh_folder", {{"id", swap}}),
            std::make_pair(false, "無法重新整理「" + root + "/swap」：不是資料夾"));
  // The total stays at 110, so nothing behind the new link was read.
  EXPECT_EQ(node_size(host, 0), total);
}

// Roots differing only in letter case must get separate saves, and README and readme inside one
// folder must stay two nodes.
TEST(LetterCase, TwoRootsAreTwoSavedScans) {
  Host host;
  SKIP_WITHOUT(host);
  test::TempDir fixture;
  const std::string upper = fixture / "Case", lower = fixture / "case";
  test::write_text(upper + "/a.bin", std::string(100, 'a'));
  test::write_text(lower + "/b.bin", std::string(200, 'b'));
  test::write_text(lower + "/README", std::string(5, 'R'));
  test::write_text(lower + "/readme", std::string(7, 'r'));
  host.listen();
  ASSERT_TRUE(host.connected());

  scan_and_wait(host, upper, 1);
  // Each save is awaited before the next scan, so the count of two is reached in order.
  wait_saved(host, 1);
  scan_and_wait(host, lower, 2);
  wait_saved(host, 2);
  json saved = host.call_json("saved_indexes");
  ASSERT_EQ(saved.size(), 2u) << host.log();
  // The second root has no earlier scan: nothing to compare it with.
  EXPECT_EQ(host.poll("scan_changes", [](const json& c) { return c["state"] == "none"; })["state"], "none");

  // The sizes 7 and 5 tell the two files apart.
  json readme = host.call_json("id_of_path", {{"path", lower + "/readme"}});
  EXPECT_EQ(host.call_json("node_info", {{"id", readme}})["size"], 7);
  json upper_readme = host.call_json("id_of_path", {{"path", lower + "/README"}});
  EXPECT_EQ(host.call_json("node_info", {{"id", upper_readme}})["size"], 5);

  // Each open loads its own tree: 100 bytes for Case, and 200 + 5 + 7 = 212 for case.
  ASSERT_EQ(host.call_json("open_index", {{"root", upper}})["scanId"], 3);
  ASSERT_TRUE(host.wait_event(done_of(3)));
  EXPECT_EQ(host.call_json("node_info", {{"id", 0}})["size"], 100);
  ASSERT_EQ(host.call_json("open_index", {{"root", lower}})["scanId"], 4);
  ASSERT_TRUE(host.wait_event(done_of(4)));
  EXPECT_EQ(host.call_json("node_info", {{"id", 0}})["size"], 212);

  // A save copied under another root's name is listed no more than it can be opened.
  const fs::path index = host.data_dir() + "/index";
  // Only the first entry of the index folder is copied, under a new name.
  for (const auto& e : fs::directory_iterator(index)) {
    fs::copy_file(e.path(), index / "0123456789abcdef.dmki");
    break;
  }
  // Still two: the copy under another name is not listed.
  EXPECT_EQ(host.call_json("saved_indexes").size(), 2u);
}

TEST(LongPaths, AFolderPast1023BytesIsRefreshedAndTakenBack) {
  Host host;
  SKIP_WITHOUT(host);
  test::TempDir fixture;
  std::string deep = fixture.path();
  // Five 240-character names, 'k' through 'o', add 1205 bytes to the fixture path.
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(240, static_cast<char>('k' + i));
  ASSERT_GT(deep.size(), 1023u);
  test::write_text(deep + "/one", "1");
  host.listen();
  ASSERT_TRUE(host.connected());
  scan_and_wait(host, fixture.path(), 1);

  json id = host.call_json("id_of_path", {{"path", deep}});
  ASSERT_TRUE(id.is_number());
  test::write_text(deep + "/two", "22");
  // The reply 2 counts one and two, and the root totals 1 + 2 = 3 bytes.
  EXPECT_EQ(host.call("refresh_folder", {{"id", id}}), std::make_pair(true, std::string("2")));
  EXPECT_EQ(node_size(host, 0), 3u);

  const std::string name = deep.substr(deep.rfind('/') + 1);
  // Excluding the deepest folder by its 240-character name leaves it in the tree with size 0 after
  // the rescan.
  EXPECT_TRUE(host.call("set_exclude_rules", {{"rules", {{"names", {name}}}}}).first);
  scan_and_wait(host, fixture.path(), 2);
  id = host.call_json("id_of_path", {{"path", deep}});
  EXPECT_EQ(node_size(host, id), 0u);
  // unexclude reads the folder back at once: 2 children and 3 bytes.
  EXPECT_EQ(host.call("unexclude", {{"id", id}}), std::make_pair(true, std::string("2")));
  EXPECT_EQ(node_size(host, id), 3u);
}

TEST(LostRoot, KeepsTheGoodSave) {
  Host host({"--simulate-network"});
  SKIP_WITHOUT(host);
  test::TempDir fixture;
  const std::string root = fixture / "r";
  for (int i = 0; i < 40; ++i) test::write_text(root + "/d" + std::to_string(i) + "/f", "x");
  host.listen();
  ASSERT_TRUE(host.connected());
  // The first walk runs fast and is saved, which gives the good save to keep.
  host.call_json("set_low_load", {{"threads", 2}, {"rate", 100000}});
  scan_and_wait(host, root, 1);
  wait_saved(host, 1);
  json good = host.call_json("saved_indexes");
  ASSERT_EQ(good.size(), 1u);

  // The second walk runs slow enough that the root can be deleted while it is still going.
  host.call_json("set_low_load", {{"threads", 1}, {"rate", 10}});
  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 2);
  // The root is removed only after scan 2 reports a folder, so the loss happens mid-walk.
  ASSERT_TRUE(host.wait_event([](const json& e) { return e["scanId"] == 2 && e["dirs"] > 0; }));
  fs::remove_all(root);
  auto last = host.wait_event(done_of(2), 30s);
  ASSERT_TRUE(last) << host.log();
  EXPECT_EQ((*last)["lost"], true);
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(host.log().find("[index] not saved"), std::string::npos) << host.log();
  // The saved listing still equals the good one from scan 1.
  EXPECT_EQ(host.call_json("saved_indexes"), good);
}

TEST(DamagedRuleFiles, AreAllKept) {
  Host host;
  SKIP_WITHOUT(host);
  const std::string data = host.data_dir();
  // The data folder does not exist until the first rules are written. It is then created with mode
  // 0700.
  ASSERT_FALSE(fs::exists(data));
  EXPECT_TRUE(host.call("set_exclude_rules", {{"rules", {{"names", {"x"}}}}}).first);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each unreadable rule file is moved aside, the first to .damaged and the next to .damaged-2, so
  // neither overwrites the other.
  test::write_text(data + "/exclude.json", "{oops");
  EXPECT_TRUE(host.call("set_exclude_rules", {{"rules", {{"names", {"y"}}}}}).first);
  test::write_text(data + "/exclude.json", "[1,2");
  EXPECT_TRUE(host.call("set_exclude_rules", {{"rules", {{"names", {"z"}}}}}).first);
  EXPECT_EQ(test::read_text(data + "/exclude.json.damaged"), "{oops");
  EXPECT_EQ(test::read_text(data + "/exclude.json.damaged-2"), "[1,2");
  // Only the latest rule survives in the live file.
  EXPECT_EQ(host.call_json("exclude_rules")["rules"]["names"], json({"z"}));
}

// 24 volume_info calls wait on a mount that never answers, while about must still get through.
TEST(HungMount, WaitsOffTheShortPoolAndGetsTheNetworkDeadline) {
  test::TempDir fixture;
  fs::create_directory(fixture / "hung");
  const std::string hung = fixture / "hung";
  Host host({"--simulate-network"}, test::HostMounts{{}, hung});
  SKIP_WITHOUT(host);

  // Atomic because every caller thread adds to it.
  std::atomic<int> volume_answers{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&] {
      auto reply = host.call("volume_info", {{"root", hung}});
      EXPECT_TRUE(reply.first) << reply.second;
      volume_answers += 1;
    });
    // One connection at a time: the host's listen queue is short.
    std::this_thread::sleep_for(20ms);
  }
  // After all callers have started, about must answer while none of the 24 has returned yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(host.call("about").first);
  // Each volume_info waits out its deadline; about must not have queued behind them.
  EXPECT_EQ(volume_answers.load(), 0);
  // Each caller returns once its deadline passes, with a successful reply.
  for (auto& t : callers) t.join();

  // start_scan on the unanswering folder is refused, and the message names the deadline.
  auto refused = host.call("start_scan", {{"path", hung}});
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("8 秒內沒有回應"), std::string::npos) << refused.second;
}

}  // namespace
}  // namespace kv::app
