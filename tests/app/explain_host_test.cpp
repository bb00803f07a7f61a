// protection, explain_item and long_paths through the test host.
#include <gtest/gtest.h>

#include <string>

#include "app/host_client.h"
#include "app/support.h"

namespace kv::app {
namespace {

using nlohmann::json;

// Any non-number reply maps to 0. Since 0 is also the root id, callers use ASSERT_NE(..., 0u) only
// for paths below the root.
uint32_t id_of(test::Host& host, const std::string& path) {
  json r = host.call_json("id_of_path", {{"path", path}});
  return r.is_number() ? r.get<uint32_t>() : 0;
}

TEST(ExplainThroughHost, VerdictsExplanationsAndErrors) {
  test::Host host;
  if (!host.ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
  // protection, explain_item and long_paths are all refused with the not-scanned message before
  // any scan.
  for (const char* c : {"protection", "explain_item"})
    EXPECT_EQ(host.call(c, {{"id", 0}}), std::make_pair(false, std::string("尚未掃描"))) << c;
  EXPECT_EQ(host.call("long_paths", {{"id", 0}, {"limit", 5}}),
            std::make_pair(false, std::string("尚未掃描")));

  test::TempDir fixture;
  const std::string root = fixture.path();
  // The fixture has a 50-byte file three levels under Downloads, a plain folder, and a
  // node_modules folder beside a package.json.
  test::write_text(fixture / "Downloads/sub/deep/file.zip", std::string(50, 'z'));
  test::write_text(fixture / "plain/notes.txt", "n");
  test::write_text(fixture / "bare/package.json", "{}");
  test::write_text(fixture / "bare/node_modules/x/i.js", "x");
  host.listen();
  ASSERT_TRUE(host.connected());
  // The first scan in a fresh host gets id 1, which the done event below is keyed on.
  ASSERT_EQ(host.call_json("start_scan", {{"path", root}})["scanId"], 1);
  ASSERT_TRUE(host.wait_event(test::done_of(1))) << host.log();

  const uint32_t plain = id_of(host, root + "/plain");
  ASSERT_NE(plain, 0u);
  // A folder with no rule gets null for both level and reason.
  EXPECT_EQ(host.call_json("protection", {{"id", plain}}), json::parse(R"({"level":null,"reason":null})"));
  // The node_modules folder is blocked, and its reason must contain the quoted phrase.
  json bare = host.call_json("protection", {{"id", id_of(host, root + "/bare/node_modules")}});
  EXPECT_EQ(bare["level"], "block");
  EXPECT_NE(bare["reason"].get<std::string>().find("不像是你自己的專案"), std::string::npos);

  // Downloads itself matches its rule with inside false. Items beneath it match with inside true
  // and name the Downloads path as matched.
  json downloads = host.call_json("explain_item", {{"id", id_of(host, root + "/Downloads")}});
  EXPECT_EQ(downloads["rule"]["title"], "下載資料夾");
  EXPECT_EQ(downloads["rule"]["inside"], false);
  EXPECT_EQ(downloads["isDir"], true);
  json deep = host.call_json("explain_item", {{"id", id_of(host, root + "/Downloads/sub/deep/file.zip")}});
  EXPECT_EQ(deep["rule"]["inside"], true);
  EXPECT_EQ(deep["rule"]["matched"], root + "/Downloads");
  EXPECT_EQ(deep["size"], 50);
  // With no rule and AI off, these four fields come back null or false.
  json unknown = host.call_json("explain_item", {{"id", plain}});
  EXPECT_EQ(unknown["rule"], nullptr);
  EXPECT_EQ(unknown["ai"], nullptr);
  EXPECT_EQ(unknown["aiEnabled"], false);
  EXPECT_EQ(unknown["aiProvider"], nullptr);
  // For the root, both path and name are the full root path.
  json top = host.call_json("explain_item", {{"id", 0}});
  EXPECT_EQ(top["path"], root);
  EXPECT_EQ(top["name"], root);
  // The raw body is checked for key order: it starts with path and ends with files followed by the
  // four rule and AI fields.
  auto [ok, raw] = host.call("explain_item", {{"id", plain}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(raw.starts_with(R"({"path":)")) << raw;
  EXPECT_NE(raw.find(R"("files":1,"rule":null,"ai":null,"aiEnabled":false,"aiProvider":null})"),
            std::string::npos)
      << raw;

  // protection and long_paths report an unknown id with the node message; explain_item uses its
  // own not-found text.
  EXPECT_EQ(host.call("protection", {{"id", 9999}}), std::make_pair(false, std::string("節點 9999 不存在")));
  EXPECT_EQ(host.call("long_paths", {{"id", 9999}, {"limit", 1}}),
            std::make_pair(false, std::string("節點 9999 不存在")));
  EXPECT_EQ(host.call("explain_item", {{"id", 9999}}), std::make_pair(false, std::string("找不到這個項目")));
  // A negative or fractional limit fails argument parsing, and the error names the argument and
  // the command.
  for (const json& bad : {json(-1), json(1.5)}) {
    auto r = host.call("long_paths", {{"id", 0}, {"limit", bad}});
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second.starts_with("invalid args `limit` for command `long_paths`")) << r.second;
  }
}

}  // namespace
}  // namespace kv::app
