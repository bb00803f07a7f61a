/*
 * Drives the AI commands through a Router with every command registered, sending JSON bodies and
 * checking each reply's kind and body along with the files left in a temporary data folder. The
 * fixture points KORVELUND_DATA_DIR and XDG_CONFIG_HOME into that folder before registering.
 * AiToolCommands also points the tool folder and TMPDIR there and installs shell scripts standing
 * in for the tools, which count their runs and keep their prompts.
 */
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/ai/cache.h"
#include "core/ai/prefs.h"
#include "core/ai/settings_view.h"
#include "fixtures/as_nobody.h"
#include "fixtures/small_tree.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// The callback captures the promise by reference, so call must not return before it fires: get
// still waits for the reply after the 30-second expectation has failed.
Reply call(Router& r, std::string_view name, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

class AiCommands : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  // Never created by the fixture; several tests check that a command leaves it absent.
  std::string data = tmp / "data";
  void SetUp() override {
    env.set("KORVELUND_DATA_DIR", data);
    env.set("XDG_CONFIG_HOME", tmp / "config");
    register_all_commands(router);
  }
};

TEST_F(AiCommands, SetWritesTheChoice) {
  Reply r = call(router, "ai_set", R"({"enabled":true,"provider":"gemini"})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(test::read_text(data + "/ai-settings.json"), R"({"enabled":true,"provider":"gemini"})");
  EXPECT_EQ(call(router, "ai_set", R"({"enabled":false})").body, "null");
  // A body without provider stores it as null.
  EXPECT_EQ(test::read_text(data + "/ai-settings.json"), R"({"enabled":false,"provider":null})");
  EXPECT_EQ(call(router, "ai_set", R"({"enabled":true,"provider":null})").body, "null");
  EXPECT_EQ(test::read_text(data + "/ai-settings.json"), R"({"enabled":true,"provider":null})");

  Reply bad = call(router, "ai_set", R"({"enabled":true,"provider":"Gemini"})");
  EXPECT_EQ(bad.kind, Reply::Kind::Error);
  EXPECT_EQ(bad.body.rfind("invalid args `provider` for command `ai_set`: ", 0), 0u) << bad.body;
  EXPECT_EQ(call(router, "ai_set", R"({"provider":"codex"})").body,
            "command ai_set missing required key enabled");
  // Only the temporary file's rename writes the file: no leftovers beside it.
  size_t files = 0;
  // directory_iterator lists hidden entries too, so a stray temporary file would raise the count.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(AiCommands, SetKey) {
  // The key is stored with its surrounding spaces trimmed, and the stored file does not hold the
  // key's text as written.
  EXPECT_EQ(call(router, "ai_set_key", R"({"provider":"gemini","key":"  AIza-secret  "})").body, "null");
  EXPECT_EQ(ai_keys_load(data + "/ai-keys.bin").gemini, "AIza-secret");
  EXPECT_EQ(test::read_text(data + "/ai-keys.bin").find("AIza"), std::string::npos);
  Reply codex = call(router, "ai_set_key", R"({"provider":"codex","key":"x"})");
  EXPECT_EQ(codex.kind, Reply::Kind::Error);
  EXPECT_EQ(codex.body, "這個來源不用金鑰");
  Reply control = call(router, "ai_set_key", R"({"provider":"claude","key":"a\nurl = \"http://x\""})");
  EXPECT_EQ(control.body, "金鑰裡有不能用的字元");
  EXPECT_EQ(call(router, "ai_set_key", R"({"provider":"claude"})").body,
            "command ai_set_key missing required key key");
}

TEST_F(AiCommands, CodexKeyCreatesNoFile) {
  EXPECT_EQ(call(router, "ai_set_key", R"({"provider":"codex","key":"x"})").body, "這個來源不用金鑰");
  EXPECT_FALSE(std::filesystem::exists(data + "/ai-keys.bin"));
  // The refusal comes before the data folder would be made.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(AiCommands, UnwritableDataFolderKeepsTheChoiceInMemory) {
  std::filesystem::create_directories(data);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  std::string folder = data;
  // The lambda runs as uid 65534 with its own router; an empty result means that could not be
  // arranged, and the test is skipped.
  auto seen = test::run_as_nobody([folder] {
    AppState s;
    Router r{s, AppHandle{}, RouterThreads{1, 1}};
    register_all_commands(r);
    Reply reply = call(r, "ai_set", R"({"enabled":true,"provider":"claude"})");
    // The choice reported back is the one just set, though the settings file could not be written.
    AiPrefs now = current_ai_prefs(folder);
    return reply.body + "|" + ai_prefs_text(now);
  });
  if (!seen) GTEST_SKIP() << "cannot run as user 65534";
  EXPECT_EQ(*seen,
            "無法儲存設定：Permission denied (os error 13)|{\"enabled\":true,\"provider\":\"claude\"}");
  EXPECT_FALSE(std::filesystem::exists(data + "/ai-settings.json"));
}

class AiToolCommands : public AiCommands {
 protected:
  std::string tools = tmp / "tools";
  void SetUp() override {
    AiCommands::SetUp();
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(tmp / "tmp");
    env.set("DALE_MARK_AI_CLI_DIR", tools);
    env.set("TMPDIR", tmp / "tmp");
  }
  // A fake tool that counts its runs, prints a version line and answers `reply` as structured output.
  void fake(const std::string& name, const std::string& reply) {
    // The script appends one line per run, answers --version with "<name> 9.9", and otherwise
    // saves stdin as the prompt and prints `reply`, which is pasted inside single quotes and so
    // must contain none.
    std::string p = tools + "/" + name;
    test::write_text(p, "#!/bin/sh\necho run >> " + tmp / (name + ".runs") +
                            "\n[ \"$1\" = --version ] && { echo '" + name +
                            " 9.9'; exit 0; }\n"
                            "cat > " +
                            tmp / (name + ".prompt") + "\nprintf '%s\\n' '" + reply + "'\n");
    ::chmod(p.c_str(), 0755);
  }
  size_t runs(const std::string& name) {
    std::string t = test::read_text(tmp / (name + ".runs"));
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST_F(AiToolCommands, SettingsView) {
  // With no tools and nothing saved, every field is null or false, and asking does not create the
  // data folder.
  Reply clean = call(router, "ai_settings", R"({"again":false})");
  EXPECT_EQ(
      clean.body,
      R"({"enabled":false,"provider":null,"detected":{"claudeCode":null,"codex":null},"hasGeminiKey":false,"hasClaudeKey":false})");
  EXPECT_FALSE(std::filesystem::exists(data));

  fake("claude", "{}");
  fake("codex", "{}");
  EXPECT_EQ(call(router, "ai_settings", R"({"again":false})").body, clean.body);  // the cached detection
  // again:false reuses the earlier detection, so the new scripts are not run.
  EXPECT_EQ(runs("claude") + runs("codex"), 0u);
  ASSERT_EQ(call(router, "ai_set_key", R"({"provider":"claude","key":"k"})").body, "null");
  ASSERT_EQ(call(router, "ai_set", R"({"enabled":true,"provider":"codex"})").body, "null");
  // again:true detects afresh: each script runs once, for --version, and the saved key and choice
  // show up.
  EXPECT_EQ(
      call(router, "ai_settings", R"({"again":true})").body,
      R"({"enabled":true,"provider":"codex","detected":{"claudeCode":"claude 9.9","codex":"codex 9.9"},"hasGeminiKey":false,"hasClaudeKey":true})");
  EXPECT_EQ(runs("claude"), 1u);
  EXPECT_EQ(runs("codex"), 1u);
  EXPECT_EQ(call(router, "ai_settings", R"({})").body, "command ai_settings missing required key again");
}

TEST_F(AiToolCommands, ConnectionTestLeavesChoiceAndCacheAlone) {
  fake(
      "claude",
      R"({"structured_output":{"answers":[{"path":"/tmp","title":"暫存資料夾","purpose":"p","delete":"d","after":"a","risk":"review"}]}})");
  Reply r = call(router, "ai_test", R"({"provider":"claude-code"})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto sentence = json_parse_strict(r.body)->get<std::string>();
  EXPECT_EQ(sentence.rfind("連線成功（", 0), 0u) << sentence;
  EXPECT_NE(sentence.find(" 秒）：暫存資料夾"), std::string::npos) << sentence;
  EXPECT_NE(test::read_text(tmp / "claude.prompt").find(R"("path": "/tmp",)"), std::string::npos);
  // A connection test writes neither the explanation cache nor the settings file.
  EXPECT_FALSE(std::filesystem::exists(data + "/ai-explain-cache.json"));
  EXPECT_FALSE(std::filesystem::exists(data + "/ai-settings.json"));
  EXPECT_EQ(call(router, "ai_test", R"({"provider":"gemini"})").body, "還沒有設定 Gemini 的金鑰");
  // Elapsed seconds are shown with one decimal: 12.04 gives 12.0.
  EXPECT_EQ(ai_test_sentence(12.04, "T"), "連線成功（12.0 秒）：T");
}

TEST_F(AiToolCommands, FollowUpQuestions) {
  auto shared = std::make_shared<ScanShared>();
  shared->root = "/r";
  // The tree /r holds cache (one 10-byte file) and plain; install_scan makes it the scan the
  // commands see.
  shared->tree =
      test::build_tree(test::dir("/r", {test::dir("cache", {test::file("x", 10)}), test::dir("plain")}));
  uint32_t cache_id = test::id_named(shared->tree, "cache"), plain_id = test::id_named(shared->tree, "plain");
  install_scan(state, {shared, take_scan_id(state)});

  auto ask = [&](uint32_t id, const std::string& turns, const std::string& q) {
    return call(router, "ai_followup",
                fmt::format(R"({{"id":{},"turns":{},"question":"{}"}})", id, turns, q));
  };
  EXPECT_EQ(ask(cache_id, "[]", "q").body, "請先在設定開啟「AI 補充說明」並選擇來源");
  ASSERT_EQ(call(router, "ai_set", R"({"enabled":true,"provider":"claude-code"})").body, "null");
  {
    // Seeds the cache, under the slot's lock, with an earlier explanation of /r/cache only, so
    // plain has none and gets the ask-first message.
    AiCacheSlot& slot = ai_cache_slot(data);
    std::lock_guard<std::mutex> g(slot.lock);
    ai_cache_put(slot.cache,
                 Explanation{"codex", "快取", "p", "d", "a", Level::Review, "/r/cache", false, ""});
  }
  EXPECT_EQ(ask(plain_id, "[]", "").body, "請先按「問 AI」取得說明");
  EXPECT_EQ(ask(99, "[]", "q").body, "找不到這個項目");
  // A turn object lacking answer fails argument parsing before any other check.
  EXPECT_EQ(ask(cache_id, R"([{"question":"q"}])", "q").body,
            "invalid args `turns` for command `ai_followup`: missing field `answer`");
  EXPECT_EQ(ask(cache_id, "[]", "  ").body, "請先輸入問題");

  // The answer comes wrapped in a fenced block and is returned without the fence.
  fake("claude", R"({"structured_output":{"answer":"```text\n是快取\n```"}})");
  test::StderrCapture err;
  Reply r =
      ask(cache_id, R"([{"question":"a","answer":"b"},["c","d"],{"question":"e","answer":"f"}])", "還要嗎？");
  std::string log = err.text();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, R"("是快取")");
  EXPECT_NE(log.find("[ai] Claude Code follow-up 4 in "), std::string::npos) << log;
  EXPECT_NE(log.find(" s: 3 chars"), std::string::npos) << log;
  std::string prompt = test::read_text(tmp / "claude.prompt");
  // The prompt carries the cached explanation's title and each earlier turn as user and assistant
  // lines.
  EXPECT_NE(prompt.find("來源：AI 先前的說明（僅供參考）\n名稱：快取\n"), std::string::npos);
  EXPECT_NE(prompt.find("使用者：c\n助手：d\n"), std::string::npos);
  EXPECT_NE(prompt.find("使用者的新問題：還要嗎？\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::app
