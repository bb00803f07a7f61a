/*
 * Tests how update settings are loaded, written out and stored, and the two router commands that
 * read and switch them. The effective settings come from a JSON file in the data folder, with an
 * address file beside the executable as a fallback. The command fixture points
 * `KORVELUND_DATA_DIR` into a temporary folder, so every command reads and writes
 * `data/update.json` there. Each command runs on the router's threads, and `call` blocks on a
 * promise until that command's reply arrives.
 */
#include "app/update_settings.h"

#include <gtest/gtest.h>

#include <future>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "fixtures/env_var.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::EnvVar;
using test::read_text;
using test::TempDir;
using test::write_text;

// The cases show the load rules. A stored source is kept exactly, spaces included. A blank stored
// source falls back to the trimmed address file. An unparseable file, a duplicated key, trailing
// text or a mistyped field makes the whole file count as absent. Unknown keys are accepted. An
// address file that is not UTF-8 gives an empty source.
TEST(UpdateSettings, EffectiveSettings) {
  TempDir data, exe;
  const std::string file = data / "update.json";
  struct Case {
    const char* stored;  // null: no file
    const char* source_file;
    std::string source;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", true},
      {nullptr, "https://u.example/m.json\r\n", "https://u.example/m.json", true},
      {R"({"enabled":false})", " https://u.example/m.json ", "https://u.example/m.json", false},
      {R"({"source":"  https://mine/m.json  ","enabled":true})", "https://other/", "  https://mine/m.json  ",
       true},
      {R"({"source":"   ","enabled":false})", "https://u.example/", "https://u.example/", false},
      {"not json", "https://u.example/", "https://u.example/", true},
      {R"({"source":1})", nullptr, "", true},
      {R"({"enabled":false,"enabled":true})", nullptr, "", true},  // a key given twice: unusable
      {R"({"enabled":false} x)", nullptr, "", true},
      {R"({"enabled":false,"other":[1]})", nullptr, "", false},
      {nullptr, "\xff\xfe", "", true},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Both files are removed on every pass, so no case sees the files written by the case before
    // it.
    std::filesystem::remove(file);
    std::filesystem::remove(exe / "update-source.txt");
    if (c.stored) write_text(file, c.stored);
    if (c.source_file) write_text(exe / "update-source.txt", c.source_file);
    UpdateSettings s = load_update_settings(file, exe.path());
    // The stored text is streamed after the check, so a failure names its case.
    EXPECT_EQ(s.source, c.source) << (c.stored ? c.stored : "(none)");
    EXPECT_EQ(s.enabled, c.enabled) << (c.stored ? c.stored : "(none)");
  }
}

TEST(UpdateSettings, FileFormAndWhatIsStored) {
  // The stored form is two-space indented JSON with `source` before `enabled`, and embedded quotes
  // are escaped.
  EXPECT_EQ(update_settings_text({"https://a/\"b\"", false}),
            "{\n  \"source\": \"https://a/\\\"b\\\"\",\n  \"enabled\": false\n}");
  EXPECT_EQ(update_settings_view_json({"", true}), R"({"available":false,"enabled":true,"source":""})");
  EXPECT_EQ(update_settings_view_json({" https://x ", false}),
            R"({"available":true,"enabled":false,"source":" https://x "})");
  // The default address is never copied into the file; a stored one is kept, a blank one replaced.
  UpdateSettings effective{"https://default/", true};
  EXPECT_EQ(settings_to_store(std::nullopt, effective, false).source, "");
  EXPECT_EQ(settings_to_store(UpdateSettings{"", true}, effective, false).source, "");
  EXPECT_EQ(settings_to_store(UpdateSettings{"  ", true}, effective, false).source, "https://default/");
  UpdateSettings mine{"https://mine/", true};
  EXPECT_EQ(settings_to_store(mine, mine, false).source, "https://mine/");
}

class UpdateSettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }
  // `dispatch` answers through a callback, and the promise turns that into a blocking return. The
  // 10 s wait records a failure if no reply is ready in time, before `get` waits on.
  Reply call(std::string_view name, std::string body = "{}") {
    std::promise<Reply> p;
    auto f = p.get_future();
    router.dispatch(name, std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  TempDir dir;
  // Members are built in declaration order, so the data-folder variable is set before `AppState`
  // and `Router` exist.
  EnvVar data{"KORVELUND_DATA_DIR", dir / "data"};
  AppState state{LaunchOptions{}};
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

// The steps run in sequence. Switching off with no file writes an empty source. A stored address
// survives a switch. A corrupt file is replaced by defaults plus the new flag. A missing or string
// `enabled` is refused.
TEST_F(UpdateSettingsCommands, ReadAndSwitch) {
  EXPECT_EQ(call("update_settings").body, R"({"available":false,"enabled":true,"source":""})");
  Reply r = call("set_update_enabled", R"({"enabled":false})");
  EXPECT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(read_text(dir / "data/update.json"), "{\n  \"source\": \"\",\n  \"enabled\": false\n}");
  EXPECT_EQ(call("update_settings").body, R"({"available":false,"enabled":false,"source":""})");

  write_text(dir / "data/update.json", R"({"source":"https://mine/m.json","enabled":false})");
  call("set_update_enabled", R"({"enabled":true})");
  EXPECT_EQ(read_text(dir / "data/update.json"),
            "{\n  \"source\": \"https://mine/m.json\",\n  \"enabled\": true\n}");

  write_text(dir / "data/update.json", "corrupt");
  call("set_update_enabled", R"({"enabled":true})");
  EXPECT_EQ(read_text(dir / "data/update.json"), "{\n  \"source\": \"\",\n  \"enabled\": true\n}");

  EXPECT_EQ(call("set_update_enabled", "{}").body, "command set_update_enabled missing required key enabled");
  EXPECT_EQ(call("set_update_enabled", R"({"enabled":"yes"})").kind, Reply::Kind::Error);
}

TEST_F(UpdateSettingsCommands, UnwritableFolderAnswersTheSystemText) {
  write_text(dir / "file", "x");
  // The data folder would sit under a regular file, so creating it fails. The reply body is the
  // system's error text, and errno 20 is `ENOTDIR`.
  EnvVar blocked("KORVELUND_DATA_DIR", dir / "file/data");
  Reply r = call("set_update_enabled", R"({"enabled":false})");
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kv::app
