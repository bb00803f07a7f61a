#include "core/ai/cli.h"

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class AiCli : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path tools = dir.path() / "tools";
  test::EnvVar tmp{"TMPDIR", (dir.path() / "tmp").string()};
  test::EnvVar cli{"DALE_MARK_AI_CLI_DIR", tools.string()};

  // `TMPDIR` points at this folder, which has to exist before a request makes its temp folder
  // there.
  void SetUp() override { std::filesystem::create_directories(dir.path() / "tmp"); }

  // The script gets a shebang and mode 0755 so it can be run directly. The full path is returned
  // for passing to the function under test.
  std::string tool(const std::string& name, const std::string& body) {
    auto p = tools / name;
    test::write_text(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string runs() const { return test::read_text(dir.path() / "runs"); }
  // Each run of a script holding this line appends one `run` line, so `runs()` counts starts.
  std::string count_run() const { return "echo run >> " + (dir.path() / "runs").string(); }
};

// When the tool-folder variable is set, `ai_find_cli` looks only there. A folder named `claude` or
// a 0644 file does not count, and a relative folder is refused even when the working directory
// would resolve it. Once the variable is unset, lookup falls back to `PATH`.
TEST_F(AiCli, FindingTheTools) {
  auto on_path = dir.path() / "bin";
  test::write_text(on_path / "claude", "#!/bin/sh\n");
  ::chmod((on_path / "claude").c_str(), 0755);
  test::EnvVar path("PATH", on_path.string());
  std::filesystem::create_directories(tools);
  EXPECT_EQ(ai_find_cli("claude"), std::nullopt);  // the tool folder rules, though PATH has it
  EXPECT_EQ(ai_find_on_path("claude"), (on_path / "claude").string());

  std::filesystem::create_directories(tools / "claude");
  test::write_text(tools / "codex", "#!/bin/sh\n");
  ::chmod((tools / "codex").c_str(), 0644);
  EXPECT_EQ(ai_find_cli("claude"), std::nullopt);
  EXPECT_EQ(ai_find_cli("codex"), std::nullopt);
  ::chmod((tools / "codex").c_str(), 0755);
  EXPECT_EQ(ai_find_cli("codex"), (tools / "codex").string());

  test::EnvVar relative("DALE_MARK_AI_CLI_DIR", "tools");
  // The working directory is process-wide, so it is moved back to `/` right after the check.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(ai_find_cli("codex"), std::nullopt);
  ASSERT_EQ(::chdir("/"), 0);
  ::unsetenv("DALE_MARK_AI_CLI_DIR");
  EXPECT_EQ(ai_find_cli("claude"), (on_path / "claude").string());
}

// The first non-blank line is returned trimmed. Whitespace here includes CR, tab and U+3000, and
// all-blank input gives a fixed placeholder text.
TEST(AiFirstLine, Table) {
  EXPECT_EQ(ai_first_line(""), "（沒有訊息）");
  EXPECT_EQ(ai_first_line(" \t\r\n \u3000"), "（沒有訊息）");
  EXPECT_EQ(ai_first_line("\r\n   \r\n  word  \r\nnext"), "word");
  EXPECT_EQ(ai_first_line("one\ntwo"), "one");
}

// Only the first output line is used, trimmed. A non-zero exit or an empty first line gives no
// version, and the tool is run with `--version` as its first argument.
TEST_F(AiCli, VersionLines) {
  EXPECT_EQ(ai_cli_version(tool("v0", "echo '  claude 1.2.3  '; echo more")), "claude 1.2.3");
  EXPECT_EQ(ai_cli_version(tool("v1", "echo 'claude 1.2.3'; exit 1")), std::nullopt);
  EXPECT_EQ(ai_cli_version(tool("v2", "echo; echo 1.2.3")), std::nullopt);
  EXPECT_EQ(ai_cli_version(tool("v3", "[ \"$1\" = --version ] && echo yes")), "yes");
}

// `true` runs the tools again, while `false` reuses the last result without starting them, as the
// run count shows.
TEST_F(AiCli, DetectionIsCachedUntilAskedAgain) {
  tool("claude", count_run() + "\necho 'claude 2.0'");
  AiDetected first = ai_detect_clis(true);
  EXPECT_EQ(first.claude_code, "claude 2.0");
  EXPECT_EQ(first.codex, std::nullopt);
  EXPECT_EQ(runs(), "run\n");
  AiDetected cached = ai_detect_clis(false);
  EXPECT_EQ(cached.claude_code, "claude 2.0");
  EXPECT_EQ(runs(), "run\n");
  ai_detect_clis(true);
  EXPECT_EQ(runs(), "run\nrun\n");
  // The line escapes quotes and backslashes, writes a missing version as `None`, and rounds 12.4
  // ms to 12.
  EXPECT_EQ(ai_detected_line({std::string("a \"q\" \\"), std::nullopt}, 12.4),
            R"(detected claude=Some("a \"q\" \\") codex=None in 12 ms)");
}

// The cases show how a reply is chosen. On success the `structured_output` object is returned
// compact. The too-old message appears only on failure: with exit 0 and good output, the same
// stderr is ignored. `is_error` quotes `result` untrimmed, and a missing or empty structured
// object gives the retry message. Non-JSON output quotes stdout, or stderr when stdout is empty.
// Valid non-object JSON with a failing exit quotes stderr.
TEST_F(AiCli, ClaudeRequests) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the reply, or the message
    bool ok;
  };
  std::vector<Case> cases = {
      {"answer", R"(echo '{"is_error":false,"structured_output":{"answers":[]},"result":"x"}')",
       R"({"answers":[]})", true},
      {"too-old", "echo 'error: UNKNOWN OPTION --strict-mcp-config' >&2; exit 1",
       "這個版本的 Claude Code 太舊，請更新後再試（error: UNKNOWN OPTION --strict-mcp-config）", false},
      {"too-old-but-ok", R"(echo 'unknown option' >&2; echo '{"structured_output":{"a":1}}')", R"({"a":1})",
       true},
      {"is-error", R"(echo '{"is_error":true,"result":" over quota "}')",
       "Claude Code 回報錯誤： over quota ", false},
      {"no-structured", R"(echo '{"result":"hi"}')", "AI 沒有回答，請再試一次", false},
      {"empty-object", "echo '{}'", "AI 沒有回答，請再試一次", false},
      {"not-json", "echo 'Please log in'; exit 1", "Claude Code 沒有回傳 JSON：Please log in", false},
      {"silent-fail", "echo 'bad thing' >&2; exit 2", "Claude Code 沒有回傳 JSON：bad thing", false},
      {"failed-json", R"(echo '[1]'; echo 'boom' >&2; exit 1)", "Claude Code 回報錯誤：boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tool(c.name, c.body);
    auto r = ai_cli_request(Provider::ClaudeCode, path, "prompt", false, 10s);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.want);
  }
}

// The script logs each argument in angle brackets, saves stdin and logs its working directory.
// That shows the fixed option prefix, a JSON-schema argument, a 0700 temp folder under `TMPDIR`
// used as the working directory, and the prompt passed byte for byte on stdin.
TEST_F(AiCli, ClaudeGetsTheArgumentsAndThePrompt) {
  auto log = dir.path() / "argv";
  std::string path = tool("claude", "for a in \"$@\"; do printf '<%s>' \"$a\"; done > " + log.string() +
                                        "\ncat > " + (dir.path() / "stdin").string() + "\npwd >> " +
                                        log.string() + "\necho '{\"structured_output\":{}}'");
  auto r = ai_cli_request(Provider::ClaudeCode, path, "問題\n", true, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string argv = test::read_text(log);
  EXPECT_EQ(argv.substr(0, argv.find("<--json-schema>")),
            "<-p><--output-format><json><--tools><><--no-session-persistence><--strict-mcp-config>"
            "<--setting-sources><project>");
  EXPECT_NE(argv.find("<--json-schema><{\"additionalProperties\":false,\"properties\":{\"answer\""),
            std::string::npos);
  auto temp = ai_temp_dir();
  ASSERT_TRUE(temp.has_value());
  EXPECT_NE(argv.find(">" + *temp + "\n"), std::string::npos) << argv;
  EXPECT_EQ(temp->rfind((dir.path() / "tmp").string(), 0), 0u);
  EXPECT_EQ(test::read_text(dir.path() / "stdin"), "問題\n");
  struct stat st;
  // `lstat` keeps a symlink from passing as the temp folder.
  ASSERT_EQ(::lstat(temp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AiCli, CodexRequestsAndTheirFiles) {
  auto log = dir.path() / "codex-log";
  // Codex gets an output file as `$3` and a non-empty input file as `$5`, and exits 9 if `$5` is
  // empty. The reply is read from `$3` and trimmed.
  std::string writes = tool("codex-ok", "echo \"$3 $5\" >> " + log.string() +
                                            "\ntest -s \"$5\" || exit 9\n"
                                            "printf ' {\"answer\":\"hi\"} ' > \"$3\"");
  auto r = ai_cli_request(Provider::Codex, writes, "q", true, 10s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"({"answer":"hi"})");

  std::string silent = tool("codex-silent", "exit 0");
  auto none = ai_cli_request(Provider::Codex, silent, "q", true, 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "AI 沒有回答，請再試一次");

  std::string fails = tool("codex-fail", "echo 'not logged in' >&2\nexit 1");
  EXPECT_EQ(ai_cli_request(Provider::Codex, fails, "q", true, 10s).error(), "Codex 沒有回答：not logged in");
  std::string old = tool("codex-old", "echo \"error: Unknown feature flag 'view_image'\" >&2\nexit 2");
  EXPECT_EQ(ai_cli_request(Provider::Codex, old, "q", true, 10s).error(),
            "這個版本的 Codex 太舊，請更新後再試（error: Unknown feature flag 'view_image'）");
  // Gemini is refused whatever the path.
  EXPECT_EQ(ai_cli_request(Provider::Gemini, old, "q", true, 10s).error(), "不是命令列工具");

  // Both files of every request are gone afterwards.
  auto temp = ai_temp_dir();
  ASSERT_TRUE(temp.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(*temp));

  // Concurrent requests never share file names.
  std::string slow =
      tool("codex-slow", "echo \"$3\" >> " + log.string() + "\nsleep 0.3\nprintf '{}' > \"$3\"");
  // This clears the earlier `codex-ok` lines, so only the four concurrent runs are counted.
  std::filesystem::remove(log);
  {
    // The `jthread`s join when the block ends, so the log is read only after all four requests
    // finish.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { EXPECT_TRUE(ai_cli_request(Provider::Codex, slow, "q", false, 10s)); });
  }
  std::istringstream lines(test::read_text(log));
  std::set<std::string> names;
  std::string line;
  while (std::getline(lines, line)) names.insert(line);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(*temp));
}

// The tool sleeps 30 s against a 1 s limit, and the message names the limit in seconds.
TEST_F(AiCli, ToolTimeOutIsTheRunnersMessage) {
  std::string path = tool("claude", "sleep 30");
  EXPECT_EQ(ai_cli_request(Provider::ClaudeCode, path, "q", false, 1s).error(), "等了 1 秒沒有回應，已停止");
}

}  // namespace
}  // namespace kv
