/*
 * Downloads, verifies and hands off an offered update on Linux. download_and_verify_installer
 * refuses an offer that is not newer than the running version or whose URL fails the update rule.
 * It then makes a fresh private attempt folder and fetches the file through curl with a byte cap
 * and progress. After the fetch it checks the file's size and minisign signature, and requires the
 * signature's trusted comment to name the offered version. update_install wraps this with busy-job
 * checks and progress events, copies this executable beside the installer as a helper, starts that
 * helper detached and requests the application's exit; any failure after the download removes the
 * attempt folder.
 */
#include "app/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "app/busy.h"
#include "app/log.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/update_curl.h"
#include "app/update_key.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/version/signature.h"
#include "core/version/version.h"
#include "platform/install.h"
#include "platform/process.h"
#include "platform/readfile.h"

namespace kv::app {

namespace {

// The byte limit is used twice: as curl's size cap during the fetch, and again against the file's
// stat size before the signature is checked.
constexpr uint64_t kInstallerCap = 209715200;

// Every download-side failure reaches the user in this one sentence, which also says the current
// version keeps working and the check will run again.
std::string download_failed(std::string_view m) {
  return fmt::format("下載更新失敗：{}。目前的版本照常使用，之後會再試。", m);
}

// The trusted comment's fields are separated by tabs or spaces ("version:1.2.0\tfile:...").
bool names_version(std::string_view comment, std::string_view version) {
  std::string want = "version:" + std::string(version);
  size_t at = 0;
  // `<=` lets the empty field after a trailing separator be tested; the loop ends through the
  // break once no separator remains.
  while (at <= comment.size()) {
    size_t end = comment.find_first_of(" \t", at);
    if (comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == want)
      return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// The arguments this process was started with, after the program name.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  // /proc/self/cmdline holds NUL-terminated arguments, e.g. "prog\0-a\0" gives ["-a"]. An
  // unreadable file gives an empty list, so the helper restarts the program with no arguments.
  auto raw = read_file_bytes("/proc/self/cmdline");
  if (!raw) return out;
  std::string_view rest = *raw;
  bool first = true;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view arg = rest.substr(0, nul);
    // The first entry is the program name; the helper receives only the arguments after it.
    if (!first) out.emplace_back(arg);
    first = false;
    // Input without a final NUL ends here. With one, remove_prefix empties `rest` and the while
    // condition stops the loop.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    // lossy_utf8 keeps the log line valid JSON even when an argument holds bytes that are not
    // UTF-8.
    json_write_string(out, lossy_utf8(args[i]));
  }
  return out + "]";
}

bool copy_executable(const std::string& from, const std::string& to, std::string& why) {
  auto bytes = read_file_bytes(from);
  if (!bytes) {
    why = bytes.error().message;
    return false;
  }
  // trunc overwrites any earlier file of that name. The copy is made from the bytes read above,
  // not with a rename or link.
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  // Without mode 0700 the copy could not be started as the helper.
  if (!out || ::chmod(to.c_str(), 0700) != 0) {
    // errno may still be zero when only the stream failed, so EIO is reported then.
    why = os_error_text(errno ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> make_download_dir(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // The chmod result is ignored. Privacy for each attempt comes from the 0700 mkdir below.
  if (ec) return std::unexpected(os_error_text(ec.value()));
  ::chmod(base.c_str(), 0700);
  // The time is clamped to 0 below if the clock reads before the epoch.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / fmt::format("{}-{}-{}", ::getpid(), ns > 0 ? ns : 0, attempt);
    // mkdir, not create_directories, so an existing folder is never reused. EEXIST moves on to the
    // next attempt number (for example 4321-<ns>-0, then 4321-<ns>-1), and other errors stop at
    // once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected("無法建立下載用的資料夾");
}

std::expected<std::filesystem::path, std::string> download_and_verify_installer(
    const UpdateInfo& update, std::string_view current, std::string_view public_key,
    const std::filesystem::path& base, const std::function<void(uint64_t)>& progress) {
  // The version check comes first, so nothing is downloaded for a stale offer.
  if (!is_newer_version(update.version, current))
    return std::unexpected(fmt::format("{} 不比目前的 {} 新，不會安裝", update.version, current));
  if (auto ok = check_update_url(update.url); !ok) return std::unexpected(ok.error());
  auto dir = make_download_dir(base);
  if (!dir) return std::unexpected(dir.error());
  auto file = *dir / "Korvelund-setup";
  // Adapts the callback to curl's progress type, dropping curl's total; update_install supplies
  // its own probed total instead.
  CurlProgress report{[&](uint64_t done, std::optional<uint64_t>) { progress(done); }, std::nullopt};
  // The time limit is 600 seconds.
  auto fetched = curl_fetch(update.url, 600, kInstallerCap, file, &report);
  if (!fetched) return std::unexpected(fetched.error());

  // Removes the downloaded file, then tries the folder. Removing a folder that still holds files
  // fails into `ec` and is ignored.
  auto refuse = [&](std::string m) -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(*dir, ec);  // only when empty
    return std::unexpected(std::move(m));
  };
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return refuse(os_error_text(errno));
  if (static_cast<uint64_t>(st.st_size) > kInstallerCap) return refuse("更新檔比允許的大小還大");
  auto verified = verify_minisign_file(file, update.signature, public_key);
  if (!verified) return refuse(verified.error());
  // The offered version is trimmed, so an offer of "1.2.0\n" still matches the field
  // "version:1.2.0".
  if (!names_version(*verified, trim_white_space(update.version))) return refuse("更新檔的簽章不符");
  return file;
}

std::vector<std::string> helper_command_args(const std::string& installer, const std::string& target,
                                             const std::vector<std::string>& passed) {
  // Example: installer /t/x/setup, target /opt/app/bin, arguments ["-v"] give
  // ["--korvelund-update-helper", "/t/x/setup", "/opt/app/bin", "--", "-v"]. The "--" keeps passed
  // arguments from being read as helper options.
  std::vector<std::string> out{"--korvelund-update-helper", installer, target, "--"};
  out.insert(out.end(), passed.begin(), passed.end());
  return out;
}

std::expected<void, std::string> update_install(const AppHandle& app) {
  auto update = pending_update_get();
  if (!update) return std::unexpected("沒有可以安裝的更新");
  auto refused = [](const std::string& m) -> std::expected<void, std::string> {
    log("update", "refused: {}", m);
    // Refusals whose text contains 簽章 get the longer reply saying the file was deleted and not
    // installed; all others go through download_failed.
    if (m.find("簽章") != std::string::npos)
      return std::unexpected(
          fmt::format("{}，這個檔案可能被改過或不是官方發布的，已經刪除、不會安裝。目前的版本照常使用。", m));
    return std::unexpected(download_failed(m));
  };
  // A running job blocks the update before anything is downloaded.
  if (auto job = busy_job()) return std::unexpected(download_failed(*job + "還在進行，請等它完成再更新"));
  auto base = update_temp_folder();
  // A missing temporary folder is reported with the ENOENT system text.
  if (!base) return refused(os_error_text(ENOENT));

  // The size is probed before the download starts. When it is unknown, every progress event
  // carries "total": null.
  auto total = probe_download_size(update->url);
  auto installer = download_and_verify_installer(
      *update, KV_VERSION, trim_white_space(minisign_public_key_text()), *base, [&](uint64_t done) {
        // Without an event sink the download still runs, just without progress events.
        if (!app.events) return;
        JsonObjectWriter w;
        json_entry_u64(w, "done", done);
        json_entry_u64_or_null(w, "total", total);
        app.events->emit("update-progress", std::move(w).finish());
      });
  if (!installer) return refused(installer.error());
  log("update", "verified {}; starting installer", lossy_utf8(installer->string()));

  // The running program is replaced in place: its own real path is the target.
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error().message);
  std::filesystem::path folder = installer->parent_path();
  auto drop_folder = [&] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  };
  // The helper must be able to put a new file beside the target, or the program would exit into an
  // install that cannot happen.
  if (::access(std::filesystem::path(*exe).parent_path().c_str(), W_OK | X_OK) != 0) {
    std::string why = os_error_text(errno);
    drop_folder();
    return std::unexpected("無法準備更新：" + why);
  }
  // Checked again because a job may have started while the download ran; exiting now would
  // interrupt it.
  if (auto job = busy_job()) {
    drop_folder();
    return std::unexpected(download_failed(*job + "還在進行，請等它完成再更新"));
  }
  std::string helper = (folder / "Korvelund-update-helper").string();
  std::string why;
  // /proc/self/exe is the running image, so the helper is this exact build even if the file at the
  // target path has since changed.
  if (!copy_executable("/proc/self/exe", helper, why)) {
    drop_folder();
    return std::unexpected("無法準備更新：" + why);
  }
  auto args = helper_command_args(installer->string(), *exe, own_arguments());
  log("update", "helper {} {}", lossy_utf8(helper), quoted_list(args));
  if (auto started = start_detached(helper, args); !started) {
    drop_folder();
    return std::unexpected("無法啟動安裝程式：" + started.error().message);
  }
  // The exit is requested only after the helper has started. Without a request_exit hook the call
  // still reports success.
  if (app.request_exit) app.request_exit(0);
  return {};
}

}  // namespace kv::app
