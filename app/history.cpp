/*
 * Keeps the operation history file consistent across threads of this process and across running
 * copies of the program. history_update takes the process-wide mutex, then an exclusive flock on a
 * sibling ".lock" file, and only then reads the list, lets the caller edit it and saves it back.
 * history_append goes through that same path, while history_entries and junction_is_recorded read
 * the file without taking either lock. Entry times have one-second precision, and each id is
 * derived from that same second.
 */
#include "app/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "app/datadir.h"
#include "app/log.h"
#include "core/base/json.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace kv::app {

namespace {

// Taken before the file lock, so threads of this process wait here, and only one of them at a time
// waits on the lock file.
std::mutex g_history_lock;  // one load-change-save at a time in this process

// The advisory lock another running copy of the program honours too.
class FileLock {
 public:
  // Opens the lock file, creating it with mode 0600 and refusing a symbolic link as its last
  // component, then blocks until the exclusive lock is granted. Any failure leaves errno in err_,
  // so a nonzero error() means the lock is not held.
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    // A wait interrupted by a signal is retried. Any other failure stops the loop, but the
    // descriptor stays open so that the destructor still closes it.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  // Closing the descriptor drops the flock, so the lock lasts exactly as long as the FileLock
  // object is in scope.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace

std::string history_path() {
  return (std::filesystem::path(active_data_dir()) / "history.json").string();
}

Entry history_entry_new(std::string kind, std::vector<Item> items, uint64_t bytes,
                        std::optional<std::string> target, std::string note,
                        std::chrono::system_clock::time_point now) {
  // duration_cast truncates, so the part of the second below one whole second is dropped before
  // `at` is set.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Entry e;
  e.at = history::unix_seconds_of(secs);
  // The id is a thousand times `at`. For example, at = 42 gives id = 42000, and two entries made
  // within the same second get the same id.
  e.id = e.at * 1000;
  e.kind = std::move(kind);
  e.items = std::move(items);
  e.bytes = bytes;
  e.target = std::move(target);
  e.note = std::move(note);
  return e;
}

Entry history_entry_new(std::string kind, std::vector<Item> items, uint64_t bytes,
                        std::optional<std::string> target, std::string note) {
  return history_entry_new(std::move(kind), std::move(items), bytes, std::move(target), std::move(note),
                           std::chrono::system_clock::now());
}

std::expected<void, std::string> history_update(const std::function<void(std::vector<Entry>&)>& change) {
  const std::string path = history_path();
  std::lock_guard guard(g_history_lock);
  std::error_code ec;
  // The folder has to exist before the lock file beside history.json can be opened. A folder that
  // already exists is not an error.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // The lock is held on a separate file, so history.json itself can be renamed or replaced while
  // the lock is held.
  FileLock file_lock(path + ".lock");
  if (file_lock.error()) return std::unexpected(os_error_text(file_lock.error()));

  // The read happens under both locks, so no other writer can change the file between this read
  // and the save below.
  history::Loaded loaded = history::history_read(path);
  if (loaded.state == history::LoadState::ReadError) return std::unexpected(loaded.error);
  if (loaded.state == history::LoadState::Unparsable) {
    // Kept for the user to look at; only the newest bad copy is kept.
    const std::string bad = path + ".bad";
    // rename replaces any earlier history.json.bad. Whether it succeeds or fails, the change and
    // the save still go ahead.
    if (::rename(path.c_str(), bad.c_str()) == 0) {
      log("history", "history.json could not be read ({}); set aside as history.json.bad", loaded.error);
    } else {
      log("history", "history.json could not be read ({}) nor set aside: {}", loaded.error,
          os_error_text(errno));
    }
  }
  // `change` runs while both locks are held. A change that called history_update again would try
  // to take g_history_lock a second time on the same thread.
  change(loaded.entries);
  return history::history_save(path, loaded.entries);
}

void history_append(Entry entry) {
  auto saved =
      history_update([&](std::vector<Entry>& list) { history::history_insert(list, std::move(entry)); });
  // A failed save is only logged. The caller is never told of it.
  if (!saved) log("history", "save failed: {}", saved.error());
}

std::vector<Entry> history_entries() {
  return history::history_load(history_path());
}

std::string history_list_json(const std::vector<Entry>& entries) {
  return json_dump(history::history_entries_json(entries));
}

bool junction_is_recorded(const std::string& link) {
  auto target = junction_target(link);
  if (!target) return false;
  for (const Entry& e : history_entries()) {
    // The first "move" entry in the loaded order that is not undone and whose first item is `link`
    // decides the answer. Entries after it are not looked at.
    if (e.kind != "move" || e.undone || e.items.empty() || e.items.front().path != link) continue;
    return e.target && *e.target == *target;
  }
  return false;
}

}  // namespace kv::app
