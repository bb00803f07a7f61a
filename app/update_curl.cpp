/*
 * Fetches update data by running the curl found on PATH. It either collects standard output up to
 * a cap, or writes to a file while a poll loop reports progress and enforces the cap itself.
 * curl_command builds the options, spec_for the full argument vector, and curl_fetch chooses
 * between the two ways. When a fetch to a file fails after curl has been started, the partial file
 * is removed. probe_download_size asks only for headers and reads Content-Length from them.
 */
#include "app/update_curl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/export/csv.h"
#include "core/version/version.h"
#include "platform/pathsearch.h"
#include "platform/spawn.h"

namespace kv::app {

namespace {

constexpr std::string_view kTooLargeDownload = "更新檔比允許的大小還大，已停止下載";

std::string cannot_run(const std::string& why) {
  return "無法執行 curl.exe（" + why + "）";
}

// curl's exit code and standard error into the user's message.
std::string failure_text(int code, std::string_view err) {
  // Exit code 63 gets the same text as the cap check in fetch_to_file. Other failures quote curl's
  // trimmed standard error, or nothing when it is blank.
  if (code == 63) return std::string(kTooLargeDownload);
  std::string text(trim_white_space(lossy_utf8(err)));
  return text.empty() ? std::string("連不上更新伺服器") : "連不上更新伺服器（" + text + "）";
}

std::optional<uint64_t> size_on_disk(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The full argument vector for a URL; curl gets it trimmed of surrounding blanks, which it refuses.
SpawnSpec spec_for(const std::string& program, CurlCommand cmd, std::string_view url,
                   const std::vector<std::string>& extra) {
  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back("curl");
  for (auto& a : cmd.args) spec.argv.push_back(std::move(a));
  for (const auto& a : extra) spec.argv.push_back(a);
  // "--" ends option parsing, so an address starting with "-" is never taken as an option.
  spec.argv.push_back("--");
  spec.argv.emplace_back(trim_white_space(url));
  return spec;
}

std::expected<std::string, std::string> fetch_to_file(SpawnSpec spec, uint64_t cap,
                                                      const std::filesystem::path& output,
                                                      const CurlProgress& progress) {
  spec.in = StreamMode::Inherit;
  // Standard output is discarded because -o writes the body to the file. Standard error is piped
  // for the message.
  spec.out = StreamMode::Null;
  spec.err = StreamMode::Pipe;
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(cannot_run(child.error().message));
  // Its own reader, so that a full pipe never blocks curl while the loop sleeps.
  std::string err;
  std::thread reader([&] { err = read_pipe_to_end(child->err); });

  bool over_cap = false;
  std::optional<int> code;
  std::optional<std::string> wait_error;
  for (;;) {
    auto state = child_try_wait(child->pid);
    if (!state) {
      wait_error = state.error().message;
      child_kill(child->pid);
      (void)child_wait(child->pid);
      break;
    }
    if (*state) {
      code = **state;
      break;
    }
    uint64_t size = size_on_disk(output).value_or(0);
    // curl 7.88 checks --max-filesize only against an announced size; a chunked body is cut here.
    if (size > cap && !over_cap) {
      over_cap = true;
      child_kill(child->pid);
    }
    progress.report(size, progress.total);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  uint64_t final_size = size_on_disk(output).value_or(0);
  progress.report(final_size, progress.total);
  reader.join();
  if (final_size > cap) over_cap = true;  // it may have ended between two polls

  std::optional<std::string> failure;
  // Precedence is a poll failure, then the cap, then a nonzero exit. code is always set when no
  // poll failed, since the loop only ends by one or the other.
  if (wait_error)
    failure = cannot_run(*wait_error);
  else if (over_cap)
    failure = std::string(kTooLargeDownload);
  else if (*code != 0)
    failure = failure_text(*code, err);
  if (failure) {
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return std::unexpected(*failure);
  }
  // Success answers an empty string, because the body is in the file.
  return std::string();
}

}  // namespace

CurlCommand curl_command(std::string_view url, uint64_t time_limit_s, uint64_t size_cap) {
  bool https = ascii_lower(trim_white_space(url)).starts_with("https://");
  return CurlCommand{"curl.exe",
                     {"-sSfL", "--proto", https ? "=https" : "=http", "--proto-redir", "=https",
                      "--max-redirs", "5", "--connect-timeout", "5", "--max-time",
                      std::to_string(time_limit_s), "--max-filesize", std::to_string(size_cap)}};
}

std::expected<std::string, std::string> curl_fetch(std::string_view url, uint64_t time_limit_s,
                                                   uint64_t size_cap,
                                                   const std::optional<std::filesystem::path>& output,
                                                   const CurlProgress* progress) {
  if (auto ok = check_update_url(url); !ok) return std::unexpected(ok.error());
  auto program = find_program_on_path("curl");
  if (!program) return std::unexpected(cannot_run(os_error_text(ENOENT)));
  std::vector<std::string> extra;
  if (output) extra = {"-o", output->string()};
  SpawnSpec spec = spec_for(*program, curl_command(url, time_limit_s, size_cap), url, extra);
  // The poll loop runs only with both a file and a progress sink. A file without progress goes
  // down the collecting path, with curl writing it itself.
  if (output && progress) return fetch_to_file(std::move(spec), size_cap, *output, *progress);

  auto remove_output = [&] {
    std::error_code ec;
    if (output) std::filesystem::remove(*output, ec);
  };
  auto child = spawn_child(spec);
  if (!child) {
    remove_output();
    return std::unexpected(cannot_run(child.error().message));
  }
  auto streams = collect_child_streams(*child, size_cap);
  auto code = child_wait(child->pid);
  if (!streams || !code) {
    remove_output();
    return std::unexpected(cannot_run(!streams ? streams.error().message : code.error().message));
  }
  // Over-cap output is an error only for a text fetch. It is tested before the exit code, so
  // cut-off text reads as too large rather than as a curl failure.
  if (streams->out_over_cap && !output) return std::unexpected("更新資訊太大");
  if (*code != 0) {
    remove_output();
    return std::unexpected(failure_text(*code, streams->err));
  }
  if (!output && streams->out.size() > size_cap) return std::unexpected("更新資訊太大");
  return std::move(streams->out);
}

std::optional<uint64_t> content_length_from_headers(std::string_view headers) {
  std::string text = lossy_utf8(headers);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_white_space(line.substr(0, colon))) != "content-length") continue;
    // The first Content-Length line whose value parses is answered. Lines without a colon, and
    // unparseable values, are skipped.
    if (auto n = parse_cell_u64(trim_white_space(line.substr(colon + 1)))) return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> probe_download_size(std::string_view url) {
  if (!check_update_url(url)) return std::nullopt;
  auto program = find_program_on_path("curl");
  if (!program) return std::nullopt;
  auto child = spawn_child(spec_for(*program, curl_command(url, 10, INT64_MAX), url, {"-I"}));
  if (!child) return std::nullopt;
  auto streams = collect_child_streams(*child, SIZE_MAX - 1);
  auto code = child_wait(child->pid);
  // Any failure, a nonzero exit included, answers none rather than an error text.
  if (!streams || !code || *code != 0) return std::nullopt;
  return content_length_from_headers(streams->out);
}

}  // namespace kv::app
