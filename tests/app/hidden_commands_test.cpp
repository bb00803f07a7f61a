// hidden_space through the router: a folder scan answers null without asking the volume, and a scan of a
// tmpfs mount point explains that mount.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/scan/volumes.h"
#include "fixtures/tmpfs_mount.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets the data folder, registers every command on a router with two and two threads, and wraps
// the volume probe so each call is counted while its result is passed through unchanged.
class HiddenCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data.path());
    register_all_commands(router);
    set_volume_probe_for_tests([this](const MountEntry& m, const std::string& root) {
      ++probes;
      return volume_probe(m, root);
    });
  }
  // Passing an empty function restores the default probe. Without this, the counting lambda, which
  // captures this, would outlive the fixture.
  void TearDown() override { set_volume_probe_for_tests({}); }

  // Scans with rules, then marks the tree complete and installs it under a fresh scan id, so
  // hidden_space sees a finished scan. A failed ASSERT here returns only from this helper.
  void load(const std::string& path) {
    auto fresh = scan_folder_with_rules(path, true);
    ASSERT_TRUE(fresh) << fresh.error();
    fresh->shared->tree.complete = true;
    install_scan(state, {fresh->shared, take_scan_id(state)});
  }
  // Dispatch answers on a router thread. The promise carries the reply back, and the lambda
  // captures by reference, so the wait must finish before this frame ends.
  Reply call(std::string_view name) {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, "{}", [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  test::TempDir disk;
  test::TempDir data;
  test::EnvGuard env;
  AppState state;
  // Members are built in declaration order, so state exists before the router that is given it.
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  std::atomic<int> probes{0};
};

// Before any scan the command answers with a plain text message. After a folder scan it answers
// the four characters null, and the probe counter stays at 0, so the volume was never asked.
TEST_F(HiddenCommands, AFolderScanAnswersNullWithoutAVolumeCall) {
  EXPECT_EQ(call("hidden_space").body, "尚未掃描");
  test::write_text(disk / "f/a.txt", "abc");
  load(disk / "f");
  EXPECT_EQ(call("hidden_space").body, "null");
  EXPECT_EQ(probes.load(), 0);
}

// A 50000-byte file with a second hard link is counted twice by the scan. So the links item, at
// index 3 in the order restore, denied, fs, links, must be positive and equal doubleCounted.
TEST_F(HiddenCommands, ATmpfsMountPointIsExplained) {
  test::TmpfsMount mount(disk / "vol");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
  test::write_text(disk / "vol/data.bin", std::string(100000, 'x'));
  test::write_text(disk / "vol/pair/a.bin", std::string(50000, 'y'));
  std::filesystem::create_hard_link(disk / "vol/pair/a.bin", disk / "vol/pair/b.bin");
  load(disk / "vol");
  Reply r = call("hidden_space");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  const json j = json::parse(r.body);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["drive"], disk / "vol");
  // Used must match total minus free from a separate volume query, bounded to 2 s.
  const VolumeInfo v = volume_info_with_deadline(disk / "vol", 2s);
  EXPECT_EQ(j["used"], v.total - v.free);
  EXPECT_GT(probes.load(), 0);
  std::vector<std::string> keys;
  for (const auto& it : j["items"]) keys.push_back(it["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"restore", "denied", "fs", "links"}));
  EXPECT_EQ(j["doubleCounted"], j["items"][3]["size"]);
  EXPECT_GT(j["items"][3]["size"].get<uint64_t>(), 0u);
  // tmpfs holds nothing back for the administrator: a known 0, readable by anyone.
  EXPECT_EQ(j["items"][2]["size"], 0);
  EXPECT_EQ(j["items"][2]["needsAdmin"], false);
  EXPECT_EQ(j["unexplained"], j["gap"]);

  // The estimate is remembered: a second call writes no "[hidden]" line.
  test::StderrCapture err;
  // This runs under the stderr capture, so any log line the second estimate wrote would be seen.
  EXPECT_EQ(call("hidden_space").kind, Reply::Kind::Json);
  EXPECT_EQ(err.text().find("[hidden]"), std::string::npos);
}

}  // namespace
}  // namespace kv::app
