/*
 * Tests the volume, drive, system-info and low-load router commands by dispatching JSON bodies and
 * blocking on each reply. Some tests change hooks that outlive the test: the volume probe, the
 * environment and the low-load setting. They put each back before returning so later tests see the
 * real behaviour. The hung-volume test swaps in a blocking probe to show that `volume_info`
 * answers by its own deadline instead of waiting for the probe.
 */
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/base/json.h"
#include "core/scan/lowload.h"
#include "core/scan/volumes.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// `call` wraps the asynchronous dispatch in a promise. If no reply arrives within 10 s, the
// expectation fails before `get` blocks.
Reply call(Router& r, std::string_view name, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

class VolumeCommands : public ::testing::Test {
 protected:
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{4, 4}};
  void SetUp() override { register_all_commands(router); }
};

TEST_F(VolumeCommands, VolumeInfoOfTheTemporaryFolder) {
  test::TempDir tmp;
  // The trailing `//` checks that the reply's root is the plain path, while the log keeps the text
  // exactly as sent.
  std::string asked = tmp.path() + "//";
  test::StderrCapture err;
  Reply r = call(router, "volume_info", json_dump(OrderedJson{{"root", asked}}));
  std::string log = err.text();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto j = json_parse_strict(r.body);
  ASSERT_TRUE(j.has_value());
  // The keys are read through `OrderedJson`, so the check covers their order and not just their
  // presence.
  std::vector<std::string> keys;
  OrderedJson ordered = OrderedJson::parse(r.body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "letter", "label", "fs", "kind", "total", "free",
                                            "cluster", "ready", "timedOut"}));
  EXPECT_EQ((*j)["root"], tmp.path());
  EXPECT_EQ((*j)["letter"], volume_key(tmp.path()));
  EXPECT_EQ((*j)["ready"], true);
  EXPECT_EQ((*j)["timedOut"], false);
  EXPECT_GT((*j)["total"].get<uint64_t>(), 0u);
  // The diagnostic line shows the root as the page sent it.
  EXPECT_NE(log.find(" ms [ipc] volume_info " + asked + ": "), std::string::npos) << log;
  EXPECT_EQ(log.find("(timed out)"), std::string::npos) << log;
}

// The probe blocks for up to 20 s. A reply with `timedOut` set shows that the command stopped
// waiting on its own deadline.
TEST_F(VolumeCommands, HungVolumeAnswersWithinTheDeadline) {
  test::TempDir tmp;
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // The lambda holds the gate by `shared_ptr`, which keeps it alive even if the probe is still
  // waiting when the test ends.
  auto gate = std::make_shared<Gate>();
  set_volume_probe_for_tests([gate](const MountEntry&, const std::string& root) {
    std::unique_lock lk(gate->m);
    gate->cv.wait_for(lk, 20s, [&] { return gate->open; });
    VolumeInfo v;
    v.root = root;
    return v;
  });
  test::StderrCapture err;
  Reply r = call(router, "volume_info", json_dump(OrderedJson{{"root", tmp.path()}}));
  std::string log = err.text();
  {
    std::lock_guard lk(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  // Clearing the hook restores the real probe for later tests.
  set_volume_probe_for_tests({});
  auto j = json_parse_strict(r.body);
  ASSERT_TRUE(j.has_value()) << r.body;
  EXPECT_EQ((*j)["timedOut"], true);
  EXPECT_EQ((*j)["ready"], false);
  EXPECT_EQ((*j)["label"], "");
  EXPECT_EQ((*j)["total"], 0);
  // `kind` is still filled in although the probe never finished.
  EXPECT_FALSE((*j)["kind"].get<std::string>().empty());
  EXPECT_NE(log.find("volume_info " + tmp.path() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms (timed out)\n"), std::string::npos) << log;
}

TEST_F(VolumeCommands, VolumeInfoArgumentErrors) {
  Reply missing = call(router, "volume_info", "{}");
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  Reply wrong = call(router, "volume_info", R"({"root":5})");
  EXPECT_EQ(wrong.kind, Reply::Kind::Error);
}

TEST_F(VolumeCommands, DriveRootsListsMountedFileSystems) {
  Reply r = call(router, "drive_roots", "{}");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto list = OrderedJson::parse(r.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  // `kind` is copied from the reply itself, so only the root, the letter and the key order of the
  // first entry are checked.
  EXPECT_EQ(list[0].dump(), OrderedJson({{"root", "/"}, {"letter", "/"}, {"kind", list[0]["kind"]}}).dump());
  for (const auto& d : list) EXPECT_NE(d["root"], "/proc");
}

TEST_F(VolumeCommands, SystemInfoHonoursTheElevationHook) {
  test::EnvGuard env;
  env.set("KORVELUND_TEST_HOOKS", "1");
  // The doubled braces in the format strings are literal braces in the expected JSON.
  unsigned cpus = processor_count();
  // While `KORVELUND_TEST_HOOKS` is `1`, the elevated flag follows `KORVELUND_TEST_ELEVATED`. Once
  // hooks are unset, it follows `geteuid() == 0`.
  env.set("KORVELUND_TEST_ELEVATED", "0");
  EXPECT_EQ(call(router, "system_info", "{}").body, fmt::format(R"({{"elevated":false,"cpus":{}}})", cpus));
  env.set("KORVELUND_TEST_ELEVATED", "1");
  EXPECT_EQ(call(router, "system_info", "{}").body, fmt::format(R"({{"elevated":true,"cpus":{}}})", cpus));
  env.set("KORVELUND_TEST_HOOKS", std::nullopt);
  EXPECT_EQ(call(router, "system_info", "{}").body,
            fmt::format(R"({{"elevated":{},"cpus":{}}})", ::geteuid() == 0 ? "true" : "false", cpus));
  EXPECT_GE(cpus, 1u);
}

// The defaults are 2 threads and a rate of 200. Out-of-range values are clamped, not refused:
// threads 0 becomes 1 and 100 becomes 8, and rate 0 becomes 20 and 100000 becomes 5000. The edge
// values 8 and 20 are kept unchanged.
TEST_F(VolumeCommands, LowLoadSettingsClampAndRefuseBadArguments) {
  EXPECT_EQ(call(router, "low_load_settings", "{}").body, R"({"threads":2,"rate":200})");
  struct Case {
    const char* body;
    const char* stored;
  } cases[] = {
      {R"({"threads":0,"rate":0})", R"({"threads":1,"rate":20})"},
      {R"({"threads":100,"rate":100000})", R"({"threads":8,"rate":5000})"},
      {R"({"threads":8,"rate":20})", R"({"threads":8,"rate":20})"},
      {R"({"threads":3,"rate":21})", R"({"threads":3,"rate":21})"},
  };
  for (const Case& c : cases) {
    Reply r = call(router, "set_low_load", c.body);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << c.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(call(router, "low_load_settings", "{}").body, c.stored) << c.body;
  }
  // Refused bodies: a negative count, a fraction, a rate of 4294967296 (2^32), or either key
  // missing. Each leaves the last good 3/21 in place.
  for (const char* bad : {R"({"threads":-1,"rate":200})", R"({"threads":1.5,"rate":200})",
                          R"({"threads":2,"rate":4294967296})", R"({"threads":2})", R"({"rate":200})"}) {
    EXPECT_EQ(call(router, "set_low_load", bad).kind, Reply::Kind::Error) << bad;
    EXPECT_EQ(call(router, "low_load_settings", "{}").body, R"({"threads":3,"rate":21})") << bad;
  }
  // This puts back the defaults the first check expected, so a later run starts from them.
  set_low_load(2, 200);
}

}  // namespace
}  // namespace kv::app
