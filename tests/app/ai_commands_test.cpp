#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/ai/prefs.h"
#include "fixtures/as_nobody.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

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
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(AiCommands, SetKey) {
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
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(AiCommands, UnwritableDataFolderKeepsTheChoiceInMemory) {
  std::filesystem::create_directories(data);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  std::string folder = data;
  auto seen = test::run_as_nobody([folder] {
    AppState s;
    Router r{s, AppHandle{}, RouterThreads{1, 1}};
    register_all_commands(r);
    Reply reply = call(r, "ai_set", R"({"enabled":true,"provider":"claude"})");
    AiPrefs now = current_ai_prefs(folder);
    return reply.body + "|" + ai_prefs_text(now);
  });
  if (!seen) GTEST_SKIP() << "cannot run as user 65534";
  EXPECT_EQ(*seen,
            "無法儲存設定：Permission denied (os error 13)|{\"enabled\":true,\"provider\":\"claude\"}");
  EXPECT_FALSE(std::filesystem::exists(data + "/ai-settings.json"));
}

}  // namespace
}  // namespace kv::app
