/*
 * Runs the built host process against a small fixture tree and a fake command-line tool. The tests
 * check how ai_explain batches folders, retries a malformed answer, matches returned paths, fills
 * and reuses the explanation cache, and words its refusals. FakeClaude's script numbers its runs
 * from 1, keeps each prompt, and answers from the file for that run or else from the default one.
 * scan must run before any ai_explain that needs item ids.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/host_client.h"

namespace kv::app {
namespace {

using json = nlohmann::json;

// A fake `claude` that keeps every prompt and answers reply-N (the N-th run) or else `reply`.
class FakeClaude {
 public:
  // The count file is read, incremented and written back on each run; a missing one counts as 0,
  // so the first run is 1.
  explicit FakeClaude(const std::string& dir) : dir_(dir) {
    test::write_text(dir_ + "/claude",
                     "#!/bin/sh\nd=" + dir_ +
                         "\nn=$(cat $d/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > $d/count\n"
                         "cat > $d/prompt-$n\ncat $d/reply-$n 2>/dev/null || cat $d/reply\n");
    ::chmod((dir_ + "/claude").c_str(), 0755);
  }
  // The answers as the tool's structured output.
  void reply(const json& answers, int run = 0) {
    json out = {{"type", "result"}, {"is_error", false}, {"structured_output", {{"answers", answers}}}};
    // Run 0 writes the default reply, used by any run without its own file.
    test::write_text(dir_ + (run ? "/reply-" + std::to_string(run) : "/reply"), out.dump());
  }
  void reply_raw(const std::string& text, int run) {
    test::write_text(dir_ + "/reply-" + std::to_string(run), text);
  }
  int runs() const {
    std::string n = test::read_text(dir_ + "/count");
    return n.empty() ? 0 : std::stoi(n);
  }
  std::string prompt(int run) const { return test::read_text(dir_ + "/prompt-" + std::to_string(run)); }

 private:
  std::string dir_;
};

json answer(const std::string& path, const std::string& title, const std::string& risk = "review") {
  return {{"path", path},       {"title", title}, {"purpose", "p"},
          {"delete", "先確認"}, {"after", "a"},   {"risk", risk}};
}

class AiExplainHost : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::TempDir fixture;
  test::EnvGuard env;
  std::optional<test::Host> host;
  std::optional<FakeClaude> claude;
  std::map<std::string, uint32_t> ids;

  // The environment is set before the host is started, so the host sees the fake tool folder; a
  // host binary that was not built skips the test.
  void SetUp() override {
    std::filesystem::create_directories(tmp / "tools");
    std::filesystem::create_directories(tmp / "tmp");
    env.set("DALE_MARK_AI_CLI_DIR", tmp / "tools");
    env.set("TMPDIR", tmp / "tmp");
    env.set("XDG_CONFIG_HOME", tmp / "config");
    claude.emplace(tmp / "tools");
    host.emplace();
    if (!host->ok()) GTEST_SKIP() << "the test host was not built at " << test::host_binary();
    // parent holds target (500 bytes), s01 to s12 (101 to 112 bytes each, so s12 is the largest
    // sibling) and loose.txt, a 5000-byte file larger than every folder.
    test::write_text(fixture / "parent/target/t.bin", std::string(500, 't'));
    for (int i = 1; i <= 12; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "s%02d", i);
      test::write_text(fixture / ("parent/" + std::string(name) + "/x.bin"), std::string(100 + i, 'x'));
    }
    test::write_text(fixture / "parent/loose.txt", std::string(5000, 'l'));
  }

  // Lists the root's children, then parent's, recording ids by name: parent, target, s01 to s12
  // and loose.txt make 15.
  void scan() {
    host->listen();
    ASSERT_TRUE(host->connected());
    ASSERT_EQ(host->call_json("start_scan", {{"path", fixture.path()}})["scanId"], 1);
    ASSERT_TRUE(host->wait_event(test::done_of(1))) << host->log();
    auto page = [&](uint32_t of) {
      return host->call_json(
          "children",
          {{"id", of}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 50}, {"metric", "size"}});
    };
    const json top = page(0);
    for (const json& r : top["rows"]) ids[r["name"]] = r["id"];
    const json below = page(ids["parent"]);
    for (const json& r : below["rows"]) ids[r["name"]] = r["id"];
    ASSERT_EQ(ids.size(), 15u);
  }
  std::string path_of(const std::string& name) const { return fixture.path() + "/parent/" + name; }
};

TEST_F(AiExplainHost, OffFirstThenAnAnswerAndItsCache) {
  auto off = host->call("ai_explain", {{"id", 0}});
  EXPECT_FALSE(off.first);
  EXPECT_EQ(off.second, "請先在設定開啟「AI 補充說明」並選擇來源");
  ASSERT_EQ(host->call_json("ai_set", {{"enabled", true}, {"provider", "claude-code"}}), nullptr);
  // AI is enabled, but nothing has been scanned yet.
  EXPECT_EQ(host->call("ai_explain", {{"id", 0}}).second, "尚未掃描");
  scan();

  // Two answers for the clicked folder (the later stays), one for a sibling; a first reply without
  // answers is asked again once.
  claude->reply_raw(R"({"structured_output":{"answers":"none"}})", 1);
  claude->reply(json::array({answer(path_of("target"), "first"), answer(path_of("s12"), "twelve", "KEEP"),
                             answer(" " + path_of("TARGET") + " ", "second")}),
                2);
  auto [ok, body] = host->call("ai_explain", {{"id", ids["target"]}});
  ASSERT_TRUE(ok) << body << host->log();
  // "TARGET" differs in ASCII case only; `matched` is the path as sent.
  EXPECT_EQ(body, R"({"source":"claude-code","title":"second","purpose":"p","delete":"先確認","after":"a",)"
                  R"("risk":"review","matched":")" +
                      path_of("target") + R"(","inside":false,"evidence":""})");
  EXPECT_EQ(claude->runs(), 2);
  const std::string log = host->log();
  EXPECT_NE(
      log.find(
          "[ai] Claude Code first answer attempt 1 failed: AI 的回答不是預期的格式（沒有 answers）; retry"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[ai] Claude Code answered 10 folder(s) in "), std::string::npos) << log;
  EXPECT_NE(log.find(" s: 3 explanation(s)"), std::string::npos) << log;

  // The batch: the clicked folder and the 9 largest sibling folders (never the loose file).
  std::string prompt = claude->prompt(1);
  EXPECT_NE(prompt.find("\"path\": \"" + path_of("target") + "\""), std::string::npos);
  for (int i = 4; i <= 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i);
    EXPECT_NE(prompt.find("\"path\": \"" + path_of(name) + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(prompt.find(path_of("s03")), std::string::npos);
  EXPECT_EQ(prompt.find("loose.txt\""), std::string::npos);
  // The retry sends the same prompt.
  EXPECT_EQ(prompt, claude->prompt(2));

  json item = host->call_json("explain_item", {{"id", ids["target"]}});
  EXPECT_EQ(item["ai"]["title"], "second");
  EXPECT_EQ(item["aiEnabled"], true);
  EXPECT_EQ(item["aiProvider"], "claude-code");

  // The cache file holds both answered folders; the next batch skips the cached sibling.
  std::string cache = test::read_text(host->data_dir() + "/ai-explain-cache.json");
  EXPECT_NE(cache.find("\"title\": \"twelve\""), std::string::npos);
  EXPECT_NE(cache.find("\"risk\": \"keep\""), std::string::npos);
  // Run 3 has no file of its own, so the default reply answers it.
  claude->reply(json::array({answer(path_of("s01"), "one")}));
  EXPECT_EQ(host->call_json("ai_explain", {{"id", ids["s01"]}})["title"], "one");
  std::string third = claude->prompt(3);
  EXPECT_EQ(third.find(path_of("s12")), std::string::npos);
  // target and s12 are cached now, so the batch is s01 plus the nine largest uncached siblings,
  // which leaves s02 out.
  EXPECT_EQ(third.find(path_of("target")), std::string::npos);
  EXPECT_NE(third.find(path_of("s03")), std::string::npos);  // nine uncached: s11 down to s03
  EXPECT_EQ(third.find(path_of("s02")), std::string::npos);
}

TEST_F(AiExplainHost, SiblingsOnlyAnswerIsStoredButNotTheAnswer) {
  ASSERT_EQ(host->call_json("ai_set", {{"enabled", true}, {"provider", "claude-code"}}), nullptr);
  scan();
  claude->reply(json::array({answer(path_of("s05"), "five")}));
  // The reply answers s05 only: the clicked s12 gets an error, while s05's answer still reaches
  // the cache.
  auto r = host->call("ai_explain", {{"id", ids["s12"]}});
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "AI 沒有回答這個資料夾，請再試一次") << host->log();
  EXPECT_NE(test::read_text(host->data_dir() + "/ai-explain-cache.json").find("\"title\": \"five\""),
            std::string::npos);
  // A missing tool is answered at once, without a second attempt.
  std::filesystem::remove(tmp / "tools/claude");
  EXPECT_EQ(host->call("ai_explain", {{"id", ids["s12"]}}).second, "找不到 Claude Code，請確認已安裝並登入");
  // An id beyond the scanned tree is refused as an unknown item.
  EXPECT_EQ(host->call("ai_explain", {{"id", 100000}}).second, "找不到這個項目");
  EXPECT_EQ(host->log().find("attempt"), std::string::npos);
}

}  // namespace
}  // namespace kv::app
