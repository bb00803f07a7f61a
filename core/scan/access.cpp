/*
 * Decides whether a folder can be scanned by running a stat-and-list probe on a detached thread
 * and waiting no longer than a deadline, then turns the outcome into a sentence for the user. A
 * per-volume table lets one probe run per volume; a waiter that times out marks that probe hung,
 * and while it stays hung later checks of the volume answer the time-out message without starting
 * threads. The messages read the mount table to name a network mount's server and share.
 */
#include "core/scan/access.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/scan/volumes.h"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the test override; run_probe copies it out under the mutex so the probe itself runs
// without the lock.
struct ProbeSlot {
  std::mutex m;
  std::function<FolderProbeOutcome(const std::string&)> probe;
};

// Left alive at exit: a probe thread may still be blocked in the kernel.
ProbeSlot& probe_slot() {
  static ProbeSlot* slot = new ProbeSlot;
  return *slot;
}

// One probe per volume at a time. An entry is marked hung once a caller has given up on it.
struct InFlight {
  std::mutex m;
  std::condition_variable cv;
  // id tells this probe apart from a later one of the same volume, so a finishing thread removes
  // or marks only its own entry.
  struct Probe {
    uint64_t id = 0;
    bool hung = false;
  };
  std::map<std::string, Probe> volumes;
  uint64_t next_id = 0;
};

InFlight& in_flight() {
  static InFlight* f = new InFlight;
  return *f;
}

// Shared by the waiting caller and the probe thread through a shared_ptr, so either side may
// finish last; the thread sets outcome once.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::optional<FolderProbeOutcome> outcome;
};

// Erases the entry only if it still carries this probe's id, then wakes every waiter so each looks
// the volume up again; this is also how a volume leaves the hung state once its stuck thread
// returns.
void end_probe(const std::string& key, uint64_t id) {
  InFlight& f = in_flight();
  std::lock_guard lk(f.m);
  auto it = f.volumes.find(key);
  if (it != f.volumes.end() && it->second.id == id) f.volumes.erase(it);
  f.cv.notify_all();
}

void mark_hung(const std::string& key, uint64_t id) {
  InFlight& f = in_flight();
  std::lock_guard lk(f.m);
  auto it = f.volumes.find(key);
  if (it != f.volumes.end() && it->second.id == id) it->second.hung = true;
}

FolderProbeOutcome run_probe(const std::string& path) {
  std::function<FolderProbeOutcome(const std::string&)> probe;
  {
    std::lock_guard lk(probe_slot().m);
    probe = probe_slot().probe;
  }
  return probe ? probe(path) : probe_folder(path);
}

const MountEntry* network_mount(std::string_view path, const std::vector<MountEntry>& mounts) {
  if (path.empty()) return nullptr;
  const MountEntry* m = mount_of_path(mounts, normalise_path(path));
  return m != nullptr && is_network_fs(m->fs_type) ? m : nullptr;
}

}  // namespace

// Examples: "//nas/photos/a" gives (nas, photos), the share cut at its next slash; "//nas" gives
// none; "[fe80::1]:/export" gives (fe80::1, /export); "user@nas:/export" gives (nas, /export);
// ":/export" gives none for its empty server.
std::optional<ShareParts> share_parts_of_source(std::string_view source) {
  if (source.starts_with("//")) {
    std::string_view rest = source.substr(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view share = rest.substr(slash + 1);
    share = share.substr(0, share.find('/'));
    return ShareParts{std::string(rest.substr(0, slash)), std::string(share)};
  }
  std::string_view server;
  std::string_view share;
  if (source.starts_with('[')) {  // [fe80::1]:/export
    size_t close = source.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    server = source.substr(1, close - 1);
    share = source.substr(close + 2);
  } else {
    size_t colon = source.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    server = source.substr(0, colon);
    share = source.substr(colon + 1);
    size_t at = server.rfind('@');  // user@host:path
    if (at != std::string_view::npos) server = server.substr(at + 1);
  }
  if (server.empty()) return std::nullopt;
  return ShareParts{std::string(server), std::string(share)};
}

bool is_unc_path(std::string_view path, const std::vector<MountEntry>& mounts) {
  return network_mount(path, mounts) != nullptr;
}

bool is_unc_path(std::string_view path) {
  return is_unc_path(path, current_mounts());
}

std::optional<ShareParts> unc_parts(std::string_view path, const std::vector<MountEntry>& mounts) {
  const MountEntry* m = network_mount(path, mounts);
  if (m == nullptr) return std::nullopt;
  return share_parts_of_source(m->source);
}

std::optional<ShareParts> unc_parts(std::string_view path) {
  return unc_parts(path, current_mounts());
}

std::string access_timeout_message(std::string_view path, uint64_t seconds,
                                   const std::vector<MountEntry>& mounts) {
  // Network paths are named by their server, others by their volume key.
  std::string label;
  if (auto parts = unc_parts(path, mounts))
    label = parts->server;
  else
    label = volume_key(path, mounts);
  return fmt::format("「{}」{} 秒內沒有回應，可能已斷線或關機。請確認網路後再試；這段時間不會影響其他磁碟。",
                     label, seconds);
}

std::string access_timeout_message(std::string_view path, uint64_t seconds) {
  return access_timeout_message(path, seconds, current_mounts());
}

std::string access_error_message(std::string_view path, const OsError& error,
                                 const std::vector<MountEntry>& mounts) {
  // Code 0 stays 0; any other errno is mapped to its nearest Windows code for the switch, while
  // the raw errno goes along for the default message.
  return access_message_for_code(path, error.code == 0 ? 0 : windows_error_code(error.code), error.message,
                                 mounts, error.code);
}

std::string access_message_for_code(std::string_view path, int code, std::string_view error_text,
                                    const std::vector<MountEntry>& mounts, int os_code) {
  // Server and share are empty for a local path; only the network cases print them.
  auto parts = unc_parts(path, mounts);
  std::string server = parts ? parts->server : "";
  std::string share = parts ? parts->share : "";
  switch (code) {
    case 2:
    case 3:
      return fmt::format("找不到「{}」。它可能已被移動或刪除，或磁碟已拔除。請確認路徑後再試。", path);
    // The denial reads differently for a network path, where the remedy lies with whoever runs the
    // server, than for a local one.
    case 5:
      if (parts)
        return fmt::format(
            "你的帳號沒有讀取「{}」的權限。請向管理這台伺服器的人要讀取權限，或改掃描你有權限的資料夾。",
            path);
      return fmt::format(
          "沒有權限讀取「{}」。可以改掃描它裡面你有權限的資料夾，或在設定按「用系統管理員身分重新開啟」。",
          path);
    case 21:
      return fmt::format("「{}」所在的磁碟還沒準備好（例如讀卡機裡沒有卡片）。放好後再試。", path);
    case 51:
    case 53:
    case 59:
    case 64:
    case 1222:
    case 1231:
    case 1232:
      return fmt::format("連不上伺服器「{}」。請確認這台電腦有連上網路、伺服器有開機，再試一次。", server);
    case 67:
      return fmt::format("伺服器「{}」上找不到「{}」這個共用資料夾。請檢查名稱是否打錯。", server, share);
    case 86:
    case 1219:
    case 1326:
    case 1385:
    case 1907:
    case 1909:
      return fmt::format("需要先登入伺服器「{}」。請在檔案管理員打開一次「{}」並輸入帳號密碼，再回來掃描。",
                         server, path);
    // Any unmapped code shows the error's own text and os_code, which is 0 when the caller passed
    // none.
    default:
      return fmt::format("無法讀取「{}」：{}（錯誤碼 {}）", path, error_text, os_code);
  }
}

std::string access_error_message(std::string_view path, const OsError& error) {
  return access_error_message(path, error, current_mounts());
}

std::string not_a_folder_message(std::string_view path) {
  return fmt::format("「{}」是檔案，不是資料夾。請選擇資料夾。", path);
}

FolderProbeOutcome probe_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return NotFolder{};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return last_os_error();
  // Reading one entry asks the server too, not only the cached folder attributes.
  errno = 0;
  // readdir returns null with errno left at 0 at the end of the listing, which is no failure;
  // errno is cleared first to tell the two apart.
  bool failed = ::readdir(d) == nullptr && errno != 0;
  // The error is captured before closedir, which could change errno.
  OsError err = failed ? last_os_error() : OsError{};
  ::closedir(d);
  if (failed) return err;
  return IsFolder{};
}

void set_folder_probe_for_tests(std::function<FolderProbeOutcome(const std::string&)> probe) {
  std::lock_guard lk(probe_slot().m);
  probe_slot().probe = std::move(probe);
}

size_t folder_probes_in_flight() {
  InFlight& f = in_flight();
  std::lock_guard lk(f.m);
  return f.volumes.size();
}

std::optional<std::string> check_folder(const std::string& path, uint64_t seconds, uint32_t nanos) {
  // One deadline covers both waiting for another probe of the volume and running this one.
  auto deadline = Clock::now() + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  // The message never says 0 seconds: a deadline of 0 s plus some nanoseconds is shown as 1.
  uint64_t shown = seconds == 0 ? 1 : seconds;
  auto mounts = current_mounts();
  std::string key = path.empty() ? "" : volume_key(normalise_path(path), mounts);

  uint64_t id = 0;
  {
    InFlight& f = in_flight();
    std::unique_lock lk(f.m);
    for (;;) {
      auto it = f.volumes.find(key);
      if (it == f.volumes.end()) break;
      // A probe some caller already gave up on: answer at once instead of queueing behind it.
      if (it->second.hung) return access_timeout_message(path, shown, mounts);
      // A young probe of the same volume: wait for it to end, then probe ourselves.
      uint64_t other = it->second.id;
      if (f.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        auto again = f.volumes.find(key);
        // Only the probe waited on is marked hung; if it ended and a newer one took the slot, that
        // one is left alone.
        if (again != f.volumes.end() && again->second.id == other) again->second.hung = true;
        return access_timeout_message(path, shown, mounts);
      }
    }
    // Ids start at 1 and only grow, so a stale thread's id never matches a newer entry.
    id = ++f.next_id;
    f.volumes[key] = InFlight::Probe{id, false};
  }

  auto ch = std::make_shared<Channel>();
  try {
    // The thread owns copies of path and key and a share of the channel, so everything it touches
    // outlives this call returning on time-out.
    std::thread([ch, path, key, id] {
      pthread_setname_np(pthread_self(), "check-folder");
      FolderProbeOutcome outcome = run_probe(path);
      {
        std::lock_guard lk(ch->m);
        ch->outcome = std::move(outcome);
        ch->cv.notify_all();
      }
      end_probe(key, id);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so nothing else would free the volume's slot; it is freed here.
    end_probe(key, id);
    return os_error_text(e.code().value());
  }

  std::unique_lock lk(ch->m);
  if (!ch->cv.wait_until(lk, deadline, [&] { return ch->outcome.has_value(); })) {
    // The channel lock is released before the in-flight lock is taken, so the two are never held
    // together.
    lk.unlock();
    mark_hung(key, id);
    return access_timeout_message(path, shown, mounts);
  }
  FolderProbeOutcome outcome = std::move(*ch->outcome);
  lk.unlock();
  if (std::holds_alternative<IsFolder>(outcome)) return std::nullopt;
  if (std::holds_alternative<NotFolder>(outcome)) return not_a_folder_message(path);
  return access_error_message(path, std::get<OsError>(outcome), mounts);
}

std::chrono::seconds folder_check_deadline(std::string_view path, bool simulate_network) {
  auto mounts = current_mounts();
  bool remote = is_unc_path(path, mounts) || is_network_path(path, simulate_network, mounts);
  // A path counts as remote when its mount is a network file system or is_network_path reports it,
  // given the simulate flag.
  return std::chrono::seconds(remote ? 8 : 3);
}

}  // namespace kv
