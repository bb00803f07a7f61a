#include "core/ai/prefs.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

TEST(AiPrefs, FileFormAndReading) {
  EXPECT_EQ(ai_prefs_text({true, Provider::Gemini}), R"({"enabled":true,"provider":"gemini"})");
  EXPECT_EQ(ai_prefs_text({true, std::nullopt}), R"({"enabled":true,"provider":null})");
  EXPECT_EQ(ai_prefs_text({false, Provider::ClaudeCode}), R"({"enabled":false,"provider":"claude-code"})");

  struct Case {
    const char* text;
    AiPrefs want;
  };
  const AiPrefs off{};
  for (const Case& c : std::vector<Case>{
           {R"({"enabled":true,"provider":"codex"})", {true, Provider::Codex}},
           {R"( {"provider":"claude","enabled":false,"other":1} )"
            "\n",
            {false, Provider::Claude}},
           {R"({"enabled":true})", {true, std::nullopt}},
           {R"({"enabled":true,"provider":null})", {true, std::nullopt}},
           {R"({"enabled":true,"provider":"Gemini"})", off},
           {R"({"provider":"gemini"})", off},
           {R"({"enabled":"true","provider":"gemini"})", off},
           {R"({"enabled":true,"enabled":true,"provider":"gemini"})", off},
           {R"({"enabled":true,"provider":"gemini"}x)", off},
           {R"({"enabled":true,"provider":3})", off},
           {R"([true])", off},
           {"", off},
       }) {
    EXPECT_EQ(ai_prefs_parse(c.text), c.want) << c.text;
  }
}

TEST(AiPrefs, FilledOnceUnderConcurrentFirstUse) {
  test::TempDir dir;
  test::write_text(dir.path() / "ai-settings.json", R"({"enabled":true,"provider":"gemini"})");
  std::vector<AiPrefs> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s, &dir] { s = current_ai_prefs(dir.str()); });
  }
  for (const AiPrefs& s : seen) EXPECT_EQ(s, (AiPrefs{true, Provider::Gemini}));
  // The file is not read again during the process.
  test::write_text(dir.path() / "ai-settings.json", R"({"enabled":false,"provider":null})");
  EXPECT_EQ(current_ai_prefs(dir.str()), (AiPrefs{true, Provider::Gemini}));

  ASSERT_TRUE(ai_prefs_set({true, Provider::Codex}, dir.str()).has_value());
  EXPECT_EQ(current_ai_prefs(dir.str()), (AiPrefs{true, Provider::Codex}));
  EXPECT_EQ(test::read_text(dir.path() / "ai-settings.json"), R"({"enabled":true,"provider":"codex"})");
}

class AiKeys : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::EnvVar config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  std::string path = (dir.path() / "data" / "ai-keys.bin").string();
};

TEST_F(AiKeys, StoredTrimmedAndSealed) {
  EXPECT_EQ(ai_keys_load(path).gemini, std::nullopt);
  ASSERT_TRUE(ai_store_key(Provider::Gemini, " \t gm-key-123\u3000\n", path).has_value());
  ASSERT_TRUE(ai_store_key(Provider::Claude, "sk-ant-456", path).has_value());
  Keys k = ai_keys_load(path);
  EXPECT_EQ(k.gemini, "gm-key-123");
  EXPECT_EQ(k.claude, "sk-ant-456");
  std::string raw = test::read_text(path);
  EXPECT_EQ(raw.find("gm-key"), std::string::npos);
  EXPECT_EQ(raw.find("sk-ant"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A blank key clears it; it no longer counts as set.
  ASSERT_TRUE(ai_store_key(Provider::Gemini, "   ", path).has_value());
  k = ai_keys_load(path);
  EXPECT_EQ(k.gemini, std::nullopt);
  EXPECT_EQ(key_for(k, Provider::Gemini), std::nullopt);
  EXPECT_EQ(key_for(k, Provider::Claude), "sk-ant-456");
  EXPECT_EQ(key_for(Keys{std::string(), std::nullopt}, Provider::Gemini), std::nullopt);
}

TEST_F(AiKeys, RefusalsWriteNothing) {
  auto codex = ai_store_key(Provider::Codex, "abc", path);
  ASSERT_FALSE(codex.has_value());
  EXPECT_EQ(codex.error(), "這個來源不用金鑰");
  using namespace std::string_view_literals;
  for (std::string_view bad : {"ab\ncd"sv, "ab\rcd"sv, "a\x7f"sv, "a\0b"sv, "x\ty"sv}) {
    auto r = ai_store_key(Provider::Gemini, bad, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "金鑰裡有不能用的字元");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AiKeys, AnotherAccountsFileReadsAsNoKeys) {
  ASSERT_TRUE(ai_store_key(Provider::Claude, "old-claude", path).has_value());
  test::EnvVar other("XDG_CONFIG_HOME", (dir.path() / "other").string());
  EXPECT_EQ(ai_keys_load(path).claude, std::nullopt);
  ASSERT_TRUE(ai_store_key(Provider::Gemini, "new-gemini", path).has_value());
  Keys k = ai_keys_load(path);
  EXPECT_EQ(k.gemini, "new-gemini");
  EXPECT_EQ(k.claude, std::nullopt);
  EXPECT_EQ(ai_keys_plain(k), R"({"gemini":"new-gemini","claude":null})");
}

TEST_F(AiKeys, ConcurrentStoresKeepBothKeys) {
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(path);
    {
      std::jthread a([&] { (void)ai_store_key(Provider::Gemini, "g" + std::to_string(round), path); });
      std::jthread b([&] { (void)ai_store_key(Provider::Claude, "c" + std::to_string(round), path); });
    }
    Keys k = ai_keys_load(path);
    EXPECT_EQ(k.gemini, "g" + std::to_string(round));
    EXPECT_EQ(k.claude, "c" + std::to_string(round));
  }
}

TEST(AiKeysPlain, ReadingRules) {
  EXPECT_EQ(ai_keys_parse(R"({"claude":"c"})").claude, "c");
  EXPECT_EQ(ai_keys_parse(R"({"gemini":"a\"b","claude":null,"x":1})").gemini, "a\"b");
  EXPECT_EQ(ai_keys_parse(R"({"gemini":"a","gemini":"b"})").gemini, std::nullopt);
  EXPECT_EQ(ai_keys_parse(R"({"gemini":5,"claude":"c"})").claude, std::nullopt);
}

}  // namespace
}  // namespace kv
