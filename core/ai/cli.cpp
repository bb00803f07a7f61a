/*
 * Finds the two command-line AI tools, remembers their version lines and runs one request through
 * either of them with the reply schema. ai_detect_clis looks up both tools on separate threads and
 * keeps the result in a mutex-guarded slot, which is reused until a caller asks again.
 * ai_cli_request first makes sure the private temporary folder exists and turns the schema into
 * text. It then hands off to run_claude, which passes the schema as an argument and reads JSON
 * from standard output, or to run_codex, which writes the schema and the answer as per-request
 * files in that folder and removes them afterwards. Every failure becomes a message for the user,
 * and an unknown-option complaint is reported as the tool being too old.
 */
#include "core/ai/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/ai/runner.h"
#include "core/ai/schema.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "platform/errors.h"
#include "platform/pathsearch.h"
#include "platform/usertemp.h"

namespace kv {

namespace {

using namespace std::chrono_literals;

// `value` stays empty until the first detection finishes; read or write it only under `lock`.
struct DetectSlot {
  std::mutex lock;
  std::optional<AiDetected> value;
};
DetectSlot g_detected;

// Numbers each Codex request. Together with the process id it gives every request its own file
// names, so requests running at the same time never share a schema or answer file.
std::atomic<uint64_t> g_codex_counter{0};

std::string debug_quoted(const std::optional<std::string>& line) {
  if (!line) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *line) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::optional<Json> parse_json(std::string_view text) {
  // Non-throwing parse: invalid text comes back as a discarded value instead of an exception.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A missing file reads as empty, and so does text that is not valid UTF-8. Either way the later
// JSON parse fails and the caller reports no answer.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return is_valid_utf8(s) ? s : std::string();
}

std::expected<std::string, std::string> run_claude(const std::string& path, const std::string& dir,
                                                   std::string_view prompt, const std::string& schema,
                                                   std::chrono::nanoseconds limit) {
  ChildCommand cmd{path,
                   {"-p", "--output-format", "json", "--tools", "", "--no-session-persistence",
                    "--strict-mcp-config", "--setting-sources", "project", "--json-schema", schema},
                   dir};
  auto run = ai_run_process(cmd, prompt, limit);
  if (!run) return std::unexpected(run.error());
  // On a failed exit, an unknown-option complaint wins. Otherwise the code still goes on to parse
  // standard output, because a failing run can carry a JSON error reply.
  if (!run->success) {
    if (auto old = ai_cli_too_old(Provider::ClaudeCode, run->stderr_text)) return std::unexpected(*old);
  }
  std::string_view out = trim_white_space(run->stdout_text);
  auto reply = parse_json(out);
  // When there is no JSON, the message quotes the first line of standard output, or of standard
  // error when standard output is empty.
  if (!reply) {
    return std::unexpected("Claude Code 沒有回傳 JSON：" +
                           ai_first_line(out.empty() ? std::string_view(run->stderr_text) : out));
  }
  bool object = reply->is_object() && !reply->empty();
  bool is_error = object && reply->contains("is_error") && (*reply)["is_error"] == true;
  // Success needs both a successful exit and an is_error member that is not literally true. A
  // missing or non-object structured_output yields kAiNoAnswerText, which ai_with_retry treats as
  // worth one more try.
  if (run->success && !is_error) {
    if (object) {
      auto it = reply->find("structured_output");
      if (it != reply->end() && it->is_object()) return json_dump(*it);
    }
    return std::unexpected(std::string(kAiNoAnswerText));
  }
  // Error path: the string member "result" is preferred, and the first line of standard error is
  // used when that member is absent.
  if (object) {
    auto it = reply->find("result");
    if (it != reply->end() && it->is_string())
      return std::unexpected("Claude Code 回報錯誤：" + it->get<std::string>());
  }
  return std::unexpected("Claude Code 回報錯誤：" + ai_first_line(run->stderr_text));
}

std::expected<std::string, std::string> run_codex(const std::string& path, const std::string& dir,
                                                  std::string_view prompt, const std::string& schema,
                                                  std::chrono::nanoseconds limit) {
  uint64_t n = g_codex_counter.fetch_add(1) + 1;
  std::string answer = fmt::format("{}/codex-answer-{}-{}.txt", dir, ::getpid(), n);
  std::string schema_file = fmt::format("{}/codex-schema-{}-{}.json", dir, ::getpid(), n);
  ::unlink(answer.c_str());
  // O_NOFOLLOW makes the open fail on a symbolic link at that name instead of writing through it,
  // and mode 0600 keeps the schema file private. errno is saved before close and unlink can change
  // it.
  int fd = ::open(schema_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !write_all_fd(fd, schema.data(), schema.size())) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(schema_file.c_str());
    return std::unexpected(os_error_text(err));
  }
  ::close(fd);
  ChildCommand cmd{path,
                   {"exec", "-o", answer, "--output-schema", schema_file, "--skip-git-repo-check",
                    "--ephemeral", "--ignore-user-config", "--ignore-rules", "--disable", "shell_tool",
                    "--disable", "unified_exec", "--disable", "view_image", "-s", "read-only", "-"},
                   dir};
  auto run = ai_run_process(cmd, prompt, limit);
  // The answer file is read only after a successful run. Both files are removed on every outcome
  // before any return.
  std::string text = run && run->success ? read_text_file(answer) : std::string();
  ::unlink(answer.c_str());
  ::unlink(schema_file.c_str());
  if (!run) return std::unexpected(run.error());
  if (!run->success) {
    if (auto old = ai_cli_too_old(Provider::Codex, run->stderr_text)) return std::unexpected(*old);
    return std::unexpected("Codex 沒有回答：" + ai_first_line(run->stderr_text));
  }
  // The answer file must hold a JSON object. Anything else counts as no answer.
  auto reply = parse_json(trim_white_space(text));
  if (reply && reply->is_object()) return json_dump(*reply);
  return std::unexpected(std::string(kAiNoAnswerText));
}

}  // namespace

std::optional<std::string> ai_find_cli(std::string_view tool) {
  // getenv returns non-null even for an empty value, so then only that folder is searched and PATH
  // never is.
  if (const char* dir = std::getenv("DALE_MARK_AI_CLI_DIR")) return find_program_in(dir, tool);
  return ai_find_on_path(tool);
}

std::optional<std::string> ai_find_on_path(std::string_view name) {
  return find_program_on_path(name);
}

// Skips blank lines, e.g. "\n  \nerror: x\n" gives "error: x". Text with no visible line gives the
// placeholder.
std::string ai_first_line(std::string_view text) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    std::string_view t = trim_white_space(line);
    if (!t.empty()) return std::string(t);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return "（沒有訊息）";
}

std::optional<std::string> ai_cli_version(const std::string& path) {
  // Runs with no working folder and an empty input, limited to 15 s. A failed run or an empty
  // first line gives no version.
  auto run = ai_run_process(ChildCommand{path, {"--version"}, std::nullopt}, "", 15s);
  if (!run || !run->success) return std::nullopt;
  std::string_view out = run->stdout_text;
  std::string_view first = trim_white_space(out.substr(0, out.find('\n')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

std::string ai_detected_line(const AiDetected& d, double ms) {
  return fmt::format("detected claude={} codex={} in {:.0f} ms", debug_quoted(d.claude_code),
                     debug_quoted(d.codex), ms);
}

AiDetected ai_detect_clis(bool again) {
  if (!again) {
    std::lock_guard<std::mutex> g(g_detected.lock);
    // The lock is held only to read or store the slot, never during detection, so two callers that
    // start together may both detect; the last store wins.
    if (g_detected.value) return *g_detected.value;
  }
  auto started = std::chrono::steady_clock::now();
  AiDetected found;
  auto detect = [](std::string_view tool, std::optional<std::string>& line) {
    if (auto path = ai_find_cli(tool)) line = ai_cli_version(*path);
  };
  {
    // Each thread writes only its own member of `found`. The jthreads join at the end of this
    // block, so both results are in place before the elapsed time is measured.
    std::jthread claude(detect, "claude", std::ref(found.claude_code));
    std::jthread codex(detect, "codex", std::ref(found.codex));
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log_line("ai", ai_detected_line(found, ms));
  std::lock_guard<std::mutex> g(g_detected.lock);
  g_detected.value = found;
  return found;
}

std::expected<std::string, std::string> ai_temp_dir() {
  auto base = user_temp_dir();
  if (!base) return std::unexpected(base.error().message);
  std::string dir = *base + "/dale-mark-ai";
  // An existing folder (EEXIST) is accepted; lstat then checks what is really there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error().message);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error().message);
  // lstat does not follow links, so a link is not seen as a directory. The folder must belong to
  // the effective user with no group or other bits, e.g. mode 0755 gives 0755 & 077 = 055, which
  // is rejected.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected("the temporary folder " + dir + " is not private to this user");
  return dir;
}

std::expected<std::string, std::string> ai_cli_request(Provider provider, const std::string& tool_path,
                                                       std::string_view prompt, bool follow_up,
                                                       std::chrono::nanoseconds limit) {
  // The folder is checked before any tool runs; the reply schema depends on whether this is a
  // follow-up.
  auto dir = ai_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string schema = json_dump(ai_answer_schema(follow_up));
  switch (provider) {
    case Provider::ClaudeCode:
      return run_claude(tool_path, *dir, prompt, schema, limit);
    case Provider::Codex:
      return run_codex(tool_path, *dir, prompt, schema, limit);
    // API providers do not go through here.
    default:
      return std::unexpected("不是命令列工具");
  }
}

std::optional<std::string> ai_cli_too_old(Provider tool, std::string_view error_text) {
  // Lower-casing both sides makes the match case-insensitive. The message still quotes the first
  // line of the original error text.
  std::string lower = to_lower(error_text);
  for (std::string_view piece : {"unknown option", "unexpected argument", "unrecognized option",
                                 "unknown argument", "unknown feature flag"}) {
    if (lower.find(piece) != std::string::npos)
      return fmt::format("這個版本的 {} 太舊，請更新後再試（{}）", provider_display_name(tool),
                         ai_first_line(error_text));
  }
  return std::nullopt;
}

}  // namespace kv
