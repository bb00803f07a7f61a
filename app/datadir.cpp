/*
 * Resolves the data folder from environment overrides, the XDG base, the home folder or a private
 * temporary fallback, and prefers the new folder name over the legacy one. At start-up,
 * data_folder_startup_move renames the legacy folder to the new name under a file lock. It counts
 * files, bytes and JSON records before and after the rename, and renames the folder back when the
 * counts differ. folder_inventory walks the tree without following links to produce those counts.
 * The outcome becomes a notice in a mutex-guarded cell that only the first set fills.
 */
#include "app/datadir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "core/base/text.h"
#include "platform/fs.h"

namespace kv::app {

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A lone "/" is kept so the root never becomes empty; "a//" becomes "a".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Avoids a doubled slash: join("/", "x") gives "/x", and join("a/", "x") gives "a/x".
std::string join(const std::string& base, std::string_view name) {
  std::string b = strip_trailing_slashes(base);
  if (b != "/") b += '/';
  b += name;
  return b;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a dangling link or a plain file still counts as present, unlike is_dir, which
// follows links through stat.
bool present(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder only this user can use, for a process with no home folder at all.
std::string private_fallback_base() {
  std::string tmp = "/tmp";
  // A relative TMPDIR is ignored and /tmp is used instead.
  if (auto t = env_nonempty("TMPDIR"); t && (*t)[0] == '/') tmp = strip_trailing_slashes(*t);
  uid_t uid = geteuid();
  std::string dir = join(tmp, fmt::format("korvelund-{}", uid));
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  // The mkdir result is not checked. The folder is accepted only if lstat shows a real directory,
  // not a link, owned by this user, with no group or other permission bits, whether it was just
  // made or already there.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
    return dir;
  }
  // Otherwise mkdtemp makes a new uniquely named folder with mode 0700. If that fails too, the
  // first name is returned.
  std::string templ = dir + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) return std::string(buf.data());
  return dir;
}

bool has_json_extension(std::string_view name) {
  // A dot at the very start marks a hidden name, not an extension: ".json" gives false, while
  // "a.JSON" gives true because the compare ignores ASCII case.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ascii_iequal(ext, "json");
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a stream failure rejects the read; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string parent_of(const std::string& path) {
  std::string p = strip_trailing_slashes(path);
  size_t slash = p.rfind('/');
  // A name with no slash has the working folder as its parent; "/a" gives "/".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// An exclusive flock on a lock file in the base folder for the move's whole length. Without one (a
// folder we cannot write) the move goes on unlocked, and a failed rename looks again.
class MoveLock {
 public:
  explicit MoveLock(const std::string& base) {
    // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps the descriptor out
    // of child processes.
    fd_ = ::open(join(base, ".korvelund-move.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Retries only when a signal interrupts the wait. Any other error leaves the descriptor open
    // but the lock unheld.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~MoveLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  MoveLock(const MoveLock&) = delete;
  MoveLock& operator=(const MoveLock&) = delete;

 private:
  int fd_ = -1;
};

std::mutex notice_lock;
std::optional<DataNotice> notice_cell;

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", ::strerror(err), err);
}

std::optional<std::string> data_dir_override() {
  if (auto v = env_nonempty("KORVELUND_DATA_DIR")) return v;
  return env_nonempty("DALE_MARK_DATA_DIR");
}

std::string data_dir_base() {
  // Each source is used only when it is absolute; a relative value falls through to the next
  // source.
  if (auto x = env_nonempty("XDG_DATA_HOME"); x && (*x)[0] == '/') return strip_trailing_slashes(*x);
  if (auto h = env_nonempty("HOME"); h && (*h)[0] == '/') return join(*h, ".local/share");
  // If this buffer is too small, getpwuid_r fails and the private fallback below is used.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An account's home may not exist at all (nobody's is /nonexistent): nothing could be saved there.
  if (::getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/' && is_dir(found->pw_dir) && ::access(found->pw_dir, W_OK) == 0) {
    return join(found->pw_dir, ".local/share");
  }
  return private_fallback_base();
}

DataDirCandidates data_dir_candidates() {
  std::string base = data_dir_base();
  // Both names come from the same base, so they differ only in their last part.
  return {join(base, "dale-mark"), join(base, "Korvelund")};
}

std::string data_dir() {
  auto c = data_dir_candidates();
  // The new folder wins whenever it exists, so after a successful move the legacy name is never
  // chosen.
  if (is_dir(c.fresh)) return c.fresh;
  if (is_dir(c.legacy)) return c.legacy;
  return c.fresh;
}

std::string active_data_dir() {
  if (auto o = data_dir_override()) return *o;
  return data_dir();
}

std::expected<std::string, std::string> ensure_data_dir() {
  std::string dir = active_data_dir();
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  return dir;
}

// Unparseable text gives 0 and sets *parsed to false. Examples: [1,2,3] gives 3; {"a":[1,2],"b":5}
// gives 2; a three-member object with an array member gives 3; a bare number gives 1.
uint64_t json_record_count(const std::string& text, bool* parsed) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (parsed) *parsed = !doc.is_discarded();
  if (doc.is_discarded()) return 0;
  if (doc.is_array()) return doc.size();
  if (doc.is_object()) {
    // nlohmann keeps object members in byte order of their names.
    for (const auto& [name, value] : doc.items()) {
      // The first array member in name order decides: with at most two members, its length is the
      // count, otherwise the member count is.
      if (value.is_array()) return doc.size() <= 2 ? value.size() : doc.size();
    }
    return doc.size();
  }
  return 1;
}

std::expected<FolderInventory, std::string> folder_inventory(const std::string& root) {
  FolderInventory inv;
  // An explicit stack instead of recursion; visiting order does not matter because only totals and
  // a sorted map are built.
  std::vector<std::string> stack{""};  // paths relative to root
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir = rel.empty() ? root : join(root, rel);
    DIR* d = ::opendir(dir.c_str());
    // Any folder that cannot be opened or read fails the whole inventory rather than giving a
    // partial count.
    if (!d) return std::unexpected(os_error_text(errno));
    int fd = ::dirfd(d);
    for (;;) {
      // errno is cleared so a null readdir can be told apart: the end of the folder leaves it 0,
      // and an error sets it.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return std::unexpected(os_error_text(err));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // fstatat on the open folder's descriptor stats a link itself rather than its target,
      // without rebuilding the full path.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return std::unexpected(os_error_text(err));
      }
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(child));
        continue;
      }
      // Files and links alike; links are never followed.
      inv.files += 1;
      inv.bytes += static_cast<uint64_t>(st.st_size);
      if (S_ISREG(st.st_mode) && has_json_extension(name)) {
        // JSON files that cannot be read or parsed are left out of records but still counted in
        // files and bytes.
        if (auto text = read_file(join(root, child))) {
          bool ok = false;
          uint64_t n = json_record_count(*text, &ok);
          if (ok) inv.records[lossy_utf8(child)] = n;
        }
      }
    }
  }
  return inv;
}

std::string folder_inventory_text(const FolderInventory& inv) {
  std::string out = fmt::format("{} 個檔案", inv.files);
  for (const auto& [key, count] : inv.records) out += fmt::format("、{} {} 筆", key, count);
  return out;
}

std::string move_failure_reason(int err) {
  // A busy file is what an earlier edition still running causes; a refused permission is not that.
  if (err == EBUSY || err == ETXTBSY) return "裡面有檔案正在被使用（可能是舊版還開著）";
  return os_error_text(err);
}

DataMigration data_folder_migrate(const std::string& legacy, const std::string& fresh,
                                  const MigrateHooks& hooks) {
  auto failed = [](std::string text) {
    return DataMigration{DataMigration::Kind::Failed, {}, std::move(text)};
  };
  // Nothing to do when the new folder exists or there is no legacy folder. Both checks repeat
  // after taking the lock, since another instance may have moved it meanwhile.
  if (is_dir(fresh)) return {};
  if (!is_dir(legacy)) return {};
  // Two instances starting at once: the second waits here, then finds the move done.
  MoveLock lock(parent_of(fresh));
  if (is_dir(fresh)) return {};
  if (!is_dir(legacy)) return {};
  if (present(fresh)) {
    // Something that is not a folder holds the new name; moving would fail or replace it.
    return failed(fmt::format("新位置 {} 已經有同名的檔案，不是資料夾", lossy_utf8(fresh)));
  }
  // Without a first count there is nothing to compare against, so the move is not attempted.
  auto before = folder_inventory(legacy);
  if (!before) return failed(fmt::format("讀不到舊的資料夾（{}）", before.error()));
  if (hooks.before_rename) hooks.before_rename();
  // A nonzero answer is handled as an errno.
  if (int err = rename_noreplace(legacy, fresh)) {
    // Where the lock could not be had, another instance may have made the same move meanwhile.
    if (is_dir(fresh) && !present(legacy)) return {};
    return failed(fmt::format("沒辦法搬過去：{}", move_failure_reason(err)));
  }
  if (hooks.after_rename) hooks.after_rename();
  auto after = folder_inventory(fresh);
  // Every total must match. For example, one file lost in the move, or a JSON file whose record
  // count differs, sends the folder back.
  if (after && after->files == before->files && after->bytes == before->bytes &&
      after->records == before->records) {
    return {DataMigration::Kind::Moved, std::move(*after), {}};
  }
  std::string reason = after ? fmt::format("搬完的筆數不一樣（搬前 {}；搬後 {}）",
                                           folder_inventory_text(*before), folder_inventory_text(*after))
                             : fmt::format("搬完後讀不到新的資料夾（{}）", after.error());
  // Renaming back leaves the legacy folder for the next start to try again; if that rename also
  // fails, the message names where the data now sits.
  if (int err = rename_noreplace(fresh, legacy)) {
    return failed(fmt::format("{}；資料留在 {}（{}）", reason, lossy_utf8(fresh), os_error_text(err)));
  }
  return failed(std::move(reason));
}

DataNotice data_notice_for(const DataMigration& m, const std::string& legacy, const std::string& fresh) {
  switch (m.kind) {
    case DataMigration::Kind::Moved:
      return {"moved", fmt::format("你的存檔、標記和操作紀錄已搬到新位置 {}（{} 個檔案，筆數都核對過）。",
                                   lossy_utf8(fresh), m.inventory.files)};
    case DataMigration::Kind::Failed:
      return {"failed",
              fmt::format("資料夾還沒搬到新位置：{}。這次先照舊使用 {}，資料都還在，下次開啟會再試一次。",
                          m.text, lossy_utf8(legacy))};
    case DataMigration::Kind::NotNeeded:
      break;
  }
  return {};
}

bool data_notice_set(DataNotice notice) {
  std::lock_guard guard(notice_lock);
  // The first notice stays even when empty. Start-up stores one for every outcome, including
  // NotNeeded, so later sets are refused.
  if (notice_cell) return false;
  notice_cell = std::move(notice);
  return true;
}

std::optional<DataNotice> data_notice_get() {
  std::lock_guard guard(notice_lock);
  return notice_cell;
}

void data_folder_startup_move() {
  // With an override, no move is tried and no notice is stored.
  if (data_dir_override()) return;
  auto c = data_dir_candidates();
  DataMigration m = data_folder_migrate(c.legacy, c.fresh);
  if (m.kind == DataMigration::Kind::Moved) {
    log("data", "moved {} -> {} ({})", lossy_utf8(c.legacy), lossy_utf8(c.fresh),
        folder_inventory_text(m.inventory));
  } else if (m.kind == DataMigration::Kind::Failed) {
    log("data", "move failed: {}", m.text);
  }
  data_notice_set(data_notice_for(m, c.legacy, c.fresh));
}

}  // namespace kv::app
