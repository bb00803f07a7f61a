/*
 * Decides whether the process runs as the update helper, prepares descriptors and the environment
 * before any thread exists, measures the start-up delay from /proc and clears the update download
 * folder. update_helper_call only parses, and update_helper_main acts on its result.
 * claim_standard_descriptors and apply_startup_environment change process-wide state, so they
 * belong at the very start. remove_leftover_update_folder spares folders whose name begins with
 * the pid of a running process, and on failure it hands one retry to a detached thread.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/datadir.h"
#include "app/log.h"
#include "platform/install.h"
#include "platform/usertemp.h"

namespace fs = std::filesystem;

namespace kv::app {

// Positions are fixed: ["--korvelund-update-helper", "a.new", "app", "--", "-x"] gives installer
// "a.new", program "app" and arguments ["-x"]. Fewer than four items, or a wrong marker at
// position 0 or 3, answers none.
std::optional<UpdateHandOver> update_helper_call(std::span<const std::string> args) {
  if (args.size() < 4 || args[0] != "--korvelund-update-helper" || args[3] != "--") return std::nullopt;
  return UpdateHandOver{args[1], args[2], std::vector<std::string>(args.begin() + 4, args.end())};
}

std::expected<void, OsError> update_helper_main(const UpdateHandOver& h) {
  if (auto installed = install_file_over(h.installer, h.program); !installed)
    return std::unexpected(installed.error());
  return start_detached(h.program, h.args);
}

void claim_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open answers the lowest free number, which is this one.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // A number above 2 means a lower one was free after all, so it is closed and no extra
    // /dev/null descriptor stays open. A failed open, or a number other than fd, ends the walk.
    if (got > 2) ::close(got);
    if (got != fd) return;
  }
}

void apply_startup_environment(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--data-dir") continue;
    if (i + 1 < args.size()) setenv("KORVELUND_DATA_DIR", args[i + 1].c_str(), 1);
    break;
  }
  // Whatever data_dir_override answers is written back and gets a "webview" subfolder. A failed
  // create_directories is ignored.
  if (auto dir = data_dir_override()) {
    std::string webview = (fs::path(*dir) / "webview").string();
    std::error_code ec;
    fs::create_directories(webview, ec);  // the web view still gets its folder named
    setenv("KORVELUND_DATA_DIR", dir->c_str(), 1);
    setenv("WEBVIEW2_USER_DATA_FOLDER", webview.c_str(), 1);
  }
  for (const auto& a : args) {
    if (a == "--no-ffmpeg") {
      setenv("DALE_MARK_NO_FFMPEG", "1", 1);
      break;
    }
  }
}

double creation_delay_ms() {
  // Field 22 of /proc/self/stat: the start time in clock ticks after boot, on the boot-time clock.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so fields are counted from the last
  // ')'. The text after ") " starts at field 3. An unreadable file has no ')' and gives 0.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  long hz = sysconf(_SC_CLK_TCK);
  timespec now{};
  if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  // Example: at 100 ticks a second, field 22 = 1234 puts the start at 12340 ms after boot. A
  // boot-time clock of 15.5 s then gives a delay of 3160 ms.
  double start_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(hz);
  return now_ms > start_ms ? now_ms - start_ms : 0;
}

std::optional<std::string> update_temp_folder() {
  auto dir = user_temp_dir();
  if (!dir) return std::nullopt;
  return *dir + "/Korvelund-update";
}

namespace {

// "{pid}-{ns}-{attempt}" of a process that still runs (another instance downloading right now).
bool live_attempt(const std::string& name) {
  // A name "4821-…" gives pid 4821. A leading dash, no dash, or any non-digit before the dash
  // means not live.
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  pid_t pid = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 400000000) return false;
    pid = pid * 10 + (name[i] - '0');
  }
  if (pid <= 0 || pid == ::getpid()) return false;
  // Signal 0 only tests existence. EPERM means the process exists but belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Everything in the folder but a live process's attempt folders; the folder itself when emptied.
bool remove_stale_attempts(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return true;
  std::error_code ec;
  if (!S_ISDIR(st.st_mode)) {
    fs::remove(folder, ec);  // a link is removed, never followed
    return !ec;
  }
  bool kept = false, ok = true;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (live_attempt(it->path().filename().string())) {
      kept = true;
      continue;
    }
    std::error_code one;
    fs::remove_all(it->path(), one);
    if (one) ok = false;
  }
  if (ec) ok = false;
  // The folder itself goes only when every removal succeeded and no live attempt was kept. Keeping
  // one still answers true.
  if (ok && !kept) {
    fs::remove(folder, ec);
    if (ec) ok = false;
  }
  return ok;
}

}  // namespace

bool remove_leftover_update_folder(const std::string& folder, std::chrono::milliseconds retry_after) {
  if (remove_stale_attempts(folder)) return true;
  // The thread copies the folder and delay because it outlives the call. Its result is discarded.
  std::thread([folder, retry_after] {
    std::this_thread::sleep_for(retry_after);
    remove_stale_attempts(folder);
  }).detach();
  return false;
}

}  // namespace kv::app
