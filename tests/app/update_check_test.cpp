// The update check: manifest reading, the offered update, and the command against a loopback server.
#include "app/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "app/commands/registry.h"
#include "app/host_copy.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "fixtures/env_var.h"
#include "fixtures/https_server.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::EnvVar;
using test::read_text;
using test::TempDir;
using test::write_text;

// Builds one platform entry as JSON text from a url and a signature. The values are pasted in
// without escaping, so callers pass plain text.
std::string entry(const std::string& url = "https://dl.example/setup.tar", const std::string& sig = "c2ln") {
  return R"({"url":")" + url + R"(","signature":")" + sig + R"("})";
}

// extra is inserted verbatim between version and platforms, so it must end with a comma, as the
// notes and pub_date cases do.
std::string manifest(const std::string& version, const std::string& platforms,
                     const std::string& extra = "") {
  return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{)" + platforms + "}}";
}

std::string key() {
  return std::string(update_platform_key());
}

TEST(UpdateManifest, ThisPlatformsEntry) {
  // These tests expect a Linux x86_64 build. The key is what picks this build's entry from among
  // the others.
  EXPECT_EQ(key(), "linux-x86_64");
  // The version is given with spaces around it and must come back trimmed to 1.2.0. notes and
  // pub_date are carried into the offer, and pub_date is written out as pubDate.
  auto u = parse_manifest(manifest(" 1.2.0 ",
                                   R"("windows-x86_64-nsis":)" + entry("https://w/") + ",\"" + key() +
                                       "\":" + entry() + R"(,"windows-x86_64":)" + entry("https://w2/"),
                                   R"("notes":"新功能","pub_date":"2026-12-01",)"));
  ASSERT_TRUE(u) << u.error();
  ASSERT_TRUE(*u);
  EXPECT_EQ(
      update_info_json(**u),
      R"({"version":"1.2.0","notes":"新功能","pubDate":"2026-12-01","url":"https://dl.example/setup.tar",)"
      R"("signature":"c2ln"})");
  // When there is no offer, the result is written as JSON null.
  EXPECT_EQ(update_info_opt_json(std::nullopt), "null");

  // A manifest that lacks this platform's key still parses. The outer expected holds a value, but
  // the optional inside it is empty.
  auto others = parse_manifest(manifest("1.2.0", R"("windows-x86_64":)" + entry()));
  ASSERT_TRUE(others);
  EXPECT_FALSE(*others);

  // pubDate in camel case is not the key the manifest reads, so pub_date stays empty. A leading v
  // stays in the version exactly as written.
  auto spelled = parse_manifest(manifest("v1.2.0", "\"" + key() + "\":" + entry(), R"("pubDate":"x",)"));
  ASSERT_TRUE(spelled && *spelled);
  EXPECT_EQ((*spelled)->pub_date, "");
  EXPECT_EQ((*spelled)->notes, "");
  EXPECT_EQ((*spelled)->version, "v1.2.0");

  // A repeated platform key means its later entry; unknown keys may repeat.
  auto later = parse_manifest(R"({"x":1,"x":2,"version":"1.2.0","platforms":{")" + key() +
                              "\":" + entry("https://first/") + ",\"" + key() +
                              "\":" + entry("https://second/") + "}}");
  // error() is only read when parsing failed.
  ASSERT_TRUE(later && *later) << (later ? "" : later.error());
  EXPECT_EQ((*later)->url, "https://second/");
}

TEST(UpdateManifest, FormatErrors) {
  const std::string ok_entry = "\"" + key() + "\":" + entry();
  // Each of these must be rejected: a repeated version, null notes, text after the object, a
  // leading byte-order mark, another platform's entry without a signature, no version, no
  // platforms, platforms given as an array, a numeric version, a repeated key inside this
  // platform's entry, a top-level array, and empty input.
  const std::string cases[] = {
      R"({"version":"1.2.0","version":"1.3.0","platforms":{)" + ok_entry + "}}",
      manifest("1.2.0", ok_entry, R"("notes":null,)"),
      manifest("1.2.0", ok_entry) + " trailing",
      "\xEF\xBB\xBF" + manifest("1.2.0", ok_entry),
      manifest("1.2.0", ok_entry + R"(,"windows-x86_64":{"url":"https://x/"})"),  // a bad entry elsewhere
      R"({"platforms":{)" + ok_entry + "}}",
      R"({"version":"1.2.0"})",
      R"({"version":"1.2.0","platforms":[]})",
      R"({"version":1,"platforms":{}})",
      manifest("1.2.0", "\"" + key() + R"(":{"url":"https://a/","url":"https://b/","signature":"s"})"),
      "[]",
      "",
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c);
    ASSERT_FALSE(r) << c;
    // Every format failure uses the same message frame. Only the part inside the full-width
    // brackets changes.
    EXPECT_TRUE(r.error().starts_with("更新資訊的格式不對（") && r.error().ends_with("）")) << r.error();
  }
  // Whitespace around the JSON is accepted, unlike a byte-order mark.
  EXPECT_TRUE(parse_manifest(" \t\r\n" + manifest("1.2.0", ok_entry) + "\n "));
}

// The command in this process, against a loopback server; curl is reached through a wrapper that
// notes each start.
class UpdateCheck : public ::testing::Test {
 protected:
  // Skips when curl or the test certificate is missing. The wrapper appends a line to starts each
  // time it runs and then execs the real curl, so curl_starts counts fetch attempts.
  void SetUp() override {
    auto real = test::find_on_path_for_test("curl");
    if (!real) GTEST_SKIP() << "curl is not installed";
    if (!server_.ok()) GTEST_SKIP() << "no test certificate (openssl missing)";
    // The handler runs on the server's thread while tests call serve, so body_ is read under
    // lock_.
    server_.routes().Get("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(lock_);
      res.set_content(body_, "application/json");
    });
    ASSERT_TRUE(server_.start());
    write_text(dir_ / "bin/curl",
               "#!/bin/sh\necho started >> " + (dir_ / "starts") + "\nexec " + *real + " \"$@\"\n");
    ::chmod((dir_ / "bin/curl").c_str(), 0755);
    // PATH is replaced by the wrapper's folder alone, so the command can reach curl only through
    // the wrapper.
    path_ = std::make_unique<EnvVar>("PATH", dir_ / "bin");
    // Points curl at the test certificate so that the loopback HTTPS server's certificate
    // verifies.
    bundle_ = std::make_unique<EnvVar>("CURL_CA_BUNDLE", test::test_certificate().cert);
    register_all_commands(router_);
    // Every test starts enabled against the loopback manifest and with an empty pending slot. The
    // slot is set through free functions, so it outlives any one fixture.
    configure(server_.url("/m.json"), true);
    pending_update_set(std::nullopt);
  }

  // Writes update.json into the data folder that data_ points the app to.
  void configure(const std::string& source, bool enabled) {
    write_text(dir_ / "data/update.json",
               "{\"source\":\"" + source + "\",\"enabled\":" + (enabled ? "true" : "false") + "}");
  }
  void serve(std::string body) {
    std::lock_guard g(lock_);
    body_ = std::move(body);
  }
  std::string check() {
    std::promise<Reply> p;
    auto f = p.get_future();
    // Waits up to 20 seconds. Every update_check reply must be JSON, either an offer or null.
    router_.dispatch("update_check", "{}", [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    Reply r = f.get();
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    return r.body;
  }
  size_t curl_starts() {
    std::string s = read_text(dir_ / "starts");
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  TempDir dir_;
  // Declared right after dir_, so the data folder variable is already set when the state and
  // router below are built.
  EnvVar data_{"KORVELUND_DATA_DIR", dir_ / "data"};
  std::unique_ptr<EnvVar> path_, bundle_;
  test::LoopbackServer server_;
  std::mutex lock_;
  std::string body_;
  AppState state_;
  Router router_{state_, AppHandle{}, RouterThreads{2, 2}};
};

TEST_F(UpdateCheck, OfferedWithdrawnAndKept) {
  serve(manifest("1.2.0", R"("windows-x86_64":)" + entry("https://w/") + ",\"" + key() + "\":" + entry()));
  test::StderrCapture log;
  std::string offered = check();
  EXPECT_EQ(offered, R"({"version":"1.2.0","notes":"","pubDate":"","url":"https://dl.example/setup.tar",)"
                     R"("signature":"c2ln"})");
  // A found update is also stored as the pending offer.
  ASSERT_TRUE(pending_update_get());

  // When the check is disabled, and then when the source is blank, the answer is null and curl is
  // not started. The earlier offer is kept in both cases.
  configure(server_.url("/m.json"), false);  // disabled: nothing fetched, nothing written, slot kept
  size_t starts = curl_starts();
  EXPECT_EQ(check(), "null");
  configure("   ", true);
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(curl_starts(), starts);
  EXPECT_TRUE(pending_update_get());

  configure(server_.url("/m.json"), true);
  serve(manifest("1.2.0", "\"" + key() + "\":" + entry("http://dl.example/setup.tar")));  // refused quietly
  EXPECT_EQ(check(), "null");
  // A failed fetch leaves the earlier offer in place, and so does an unparsable manifest below.
  EXPECT_TRUE(pending_update_get());
  serve("{broken");
  EXPECT_EQ(check(), "null");
  EXPECT_TRUE(pending_update_get());

  // Up to date clears the pending offer, unlike a failure.
  serve(manifest("1.0.0", "\"" + key() + "\":" + entry()));  // older than 1.0.1: up to date
  EXPECT_EQ(check(), "null");
  EXPECT_FALSE(pending_update_get());
  serve(manifest("1.2.0", R"("windows-x86_64-nsis":)" + entry()));
  pending_update_set(UpdateInfo{"9.9.9", "", "", "https://x/", "s"});
  EXPECT_EQ(check(), "null");
  EXPECT_FALSE(pending_update_get()) << "a check finding nothing withdraws an earlier offer";

  // The https rule applies to the configured source as well as to download addresses.
  configure("http://example.com/m.json", true);
  EXPECT_EQ(check(), "null");

  std::string lines = log.text();
  EXPECT_NE(lines.find("[update] check: 1.2.0 available\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[update] check failed quietly: 更新來源必須是 https 網址\n"), std::string::npos);
  EXPECT_NE(lines.find("[update] check failed quietly: 更新資訊的格式不對（"), std::string::npos);
  EXPECT_NE(lines.find("[update] check: up to date\n"), std::string::npos);
  // Exactly six lines in all, so any extra log output from these checks fails the test.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;
}

TEST_F(UpdateCheck, VersionsAgainstTheCurrentOne) {
  serve(manifest(" 1.2.0 ", "\"" + key() + "\":" + entry()));
  // fetch_update_info compares with the current version it is given. 1.2.0 is newer than 1.1.9 and
  // comes back trimmed, while an equal 1.2.0 yields an empty result.
  auto u = fetch_update_info(server_.url("/m.json"), "1.1.9");
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->version, "1.2.0");
  u = fetch_update_info(server_.url("/m.json"), "1.2.0");
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  // A version that does not parse counts as not newer. The result is an empty success, not an
  // error.
  serve(manifest("not-a-version", "\"" + key() + "\":" + entry("http://evil/")));
  u = fetch_update_info(server_.url("/m.json"), "1.0.0");
  ASSERT_TRUE(u) << "the address of an update that is not newer is never tested";
  EXPECT_FALSE(*u);
}

// Through the real test host, copied into a folder of its own so that "update-source.txt" can lie
// beside it.
TEST_F(UpdateCheck, ThroughTheTestHost) {
#ifndef KV_TEST_HOST_BIN
  GTEST_SKIP() << "no test host";
#else
  // Without update.json, the update-source.txt beside the host copy is the only source, and the
  // settings report it as enabled.
  std::filesystem::remove(dir_ / "data/update.json");
  write_text(dir_ / "host/update-source.txt", server_.url("/m.json") + "\n");
  serve(manifest("1.3.0", "\"" + key() + "\":" + entry()));
  std::string log;
  {
    test::HostCopy host(KV_TEST_HOST_BIN, dir_ / "host", dir_ / "data");
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.call("update_settings"),
              R"({"available":true,"enabled":true,"source":")" + server_.url("/m.json") + "\"}");
    EXPECT_EQ(host.call("update_check"), R"({"version":"1.3.0","notes":"","pubDate":"",)"
                                         R"("url":"https://dl.example/setup.tar","signature":"c2ln"})");
    // Turning updates off writes update.json with an empty source and enabled false, in the host's
    // indented layout.
    EXPECT_EQ(host.call("set_update_enabled", R"({"enabled":false})"), "null");
    EXPECT_EQ(host.call("update_check"), "null");
    EXPECT_EQ(read_text(dir_ / "data/update.json"), "{\n  \"source\": \"\",\n  \"enabled\": false\n}");
    log = read_text(host.stderr_file());
  }
  // Host log lines carry a millisecond timing before the prefix. No [update] line may come after
  // the available one.
  EXPECT_NE(log.find(" ms [update] check: 1.3.0 available\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[update]", log.find("available")), std::string::npos)
      << "the disabled check wrote a line";
#endif
}

}  // namespace
}  // namespace kv::app
