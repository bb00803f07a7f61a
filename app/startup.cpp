#include "app/startup.h"

#include <fcntl.h>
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
  double start_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(hz);
  return now_ms > start_ms ? now_ms - start_ms : 0;
}

std::optional<std::string> update_temp_folder() {
  auto dir = user_temp_dir();
  if (!dir) return std::nullopt;
  return *dir + "/Korvelund-update";
}

bool remove_leftover_update_folder(const std::string& folder, std::chrono::milliseconds retry_after) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return true;
  std::error_code ec;
  fs::remove_all(folder, ec);  // removes a link itself, never what it points to
  if (!ec) return true;
  std::thread([folder, retry_after] {
    std::this_thread::sleep_for(retry_after);
    std::error_code again;
    fs::remove_all(folder, again);
  }).detach();
  return false;
}

}  // namespace kv::app
