/*
 * Deletes items either into the Trash or for good, working on open folder descriptors wherever a
 * path could change underneath. list_tree lists a folder breadth first into a FolderListing whose
 * folders point to their parent by index, and later steps reopen each folder down that chain with
 * open_listed, checking device and inode at each level. recycle_list moves folders one at a time
 * after recycle_probe clears them, and moves plain files in batches sized by next_batch_size.
 * delete_permanent_list hands each item to delete_permanent_item, which unlinks files in parallel
 * per folder and then removes folders deepest first. Both judge each outcome from what is left on
 * disk and build the text with delete_failure_reason.
 */
#include "core/ops/delete.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/base/text.h"
#include "core/ops/hooks.h"
#include "core/ops/trash.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/procs.h"

namespace kv {

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// The text used when no specific cause is found, and the reason delete_permanent_list gives when
// no failing path was recorded.
const char* const kNoReason = "無法刪除（原因不明）。";

// Joins without doubling the slash at the root: ("/", "tmp") gives "/tmp", and ("/a", "b") gives
// "/a/b".
std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Parent folder and last component of an absolute path.
std::pair<std::string, std::string> split_leaf(const std::string& path) {
  // "/a/b" splits into ("/a", "b") and "/b" into ("/", "b"); a path with no slash is taken as
  // relative to ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

void sleep_ms(uint64_t ms) {
  // A zero delay, which is what the test hook parsing yields when unset, skips the sleep call.
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Opens listed folder i through its listed ancestors, each without following a link and checked to be
// the very folder that was listed: a folder swapped for a link since then is not entered.
UniqueFd open_listed(const FolderListing& l, uint32_t i, int root_fd) {
  // Index 0 is the root, whose descriptor is duplicated so the caller owns one it may close; the
  // recursion reopens every ancestor from the root down, so each call costs one open per level of
  // depth.
  if (i == 0) return UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  UniqueFd parent = open_listed(l, l.folders[i].parent, root_fd);
  if (!parent) return UniqueFd();
  UniqueFd fd(
      ::openat(parent.get(), l.folders[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The identity check catches a different folder put under the same name since listing;
  // O_NOFOLLOW already refuses a link in its place.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != l.folders[i].dev || st.st_ino != l.folders[i].ino)
    return UniqueFd();
  return fd;
}

// The folder itself, not a final link; with its identity.
UniqueFd open_real_folder(const std::string& path, struct stat& st) {
  auto [parent, leaf] = split_leaf(path);
  // Only the last component is opened with O_NOFOLLOW; links among the parent's components are
  // still followed by this plain open.
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return UniqueFd();
  UniqueFd fd(::openat(pfd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  return fd;
}

bool is_mount_point(const std::string& path) {
  struct stat self {
  }, up{};
  // Uses lstat, so a link or a non-folder is never taken for a mount point; a folder whose device
  // differs from its parent's is one.
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  auto [parent, leaf] = split_leaf(path);
  return ::stat(parent.c_str(), &up) == 0 && up.st_dev != self.st_dev;
}

// Counts UTF-16 units after lossy UTF-8 repair: each byte that is not a continuation byte starts
// one character, and a lead byte of 0xF0 or above starts a four-byte character needing a surrogate
// pair, so "aé😀" gives 1 + 1 + 2 = 4.
size_t utf16_units(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string holders_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // The separator closes one quote and opens the next, so the caller's outer pair of quotes
    // frames each name.
    if (!out.empty()) out += "」「";
    out += lossy_utf8(n);
  }
  return out;
}

}  // namespace

std::string FolderListing::folder_path(uint32_t i) const {
  // The root stores its whole path as its name, so the recursion stops there and every other path
  // is built by joining names up the parent chain.
  if (folders[i].parent == UINT32_MAX) return folders[i].name;
  return join_path(folder_path(folders[i].parent), folders[i].name);
}

std::string FolderListing::file_path(const ListedFile& f) const {
  return join_path(folder_path(f.folder), f.name);
}

FolderListing list_tree(const std::string& root, const std::atomic<bool>& stop,
                        const std::function<void(uint64_t)>& sink) {
  // Folders are appended as found and visited in index order, so the walk is breadth first and
  // every folder's parent has a smaller index; delete_permanent_item relies on this to remove
  // children before parents. A stop leaves a partial listing, and an unopenable root gives an
  // empty one.
  FolderListing out;
  struct stat st {};
  UniqueFd root_fd = open_real_folder(root, st);
  if (!root_fd) return out;
  auto home = platform::fs_identity(root_fd.get());
  if (!home) return out;
  out.folders.push_back(
      {UINT32_MAX, root, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  const uint64_t slow = parse_hook_ms(test_hook_env("KORVELUND_TEST_SLOW_LIST_MS").value_or("")).value_or(0);
  auto buf = std::make_unique<platform::ListBuffer>();
  size_t reported = 0;
  auto clock = Clock::now();
  for (uint32_t i = 0; i < out.folders.size() && !stop.load(); ++i) {
    sleep_ms(slow);
    size_t n = out.files.size();
    // Progress goes out after 500 more files, or after 200 ms once at least one more was listed:
    // with 120 reported, 620 fires at once while 121 waits out the interval.
    if (n >= reported + 500 || (n > reported && Clock::now() - clock >= std::chrono::milliseconds(200))) {
      sink(n);
      reported = n;
      clock = Clock::now();
    }
    UniqueFd fd = open_listed(out, i, root_fd.get());
    // A folder that cannot be reopened or has changed identity is skipped, so its entries are
    // never listed.
    if (!fd) continue;
    platform::list_dir(fd.get(), *home, *buf, [&](const platform::EntryStat& e) {
      // Entries that could not be stat'ed are left out of the listing altogether.
      if (e.stat_errno != 0) return;
      // Links and folders of other mounts go into the file list so they are never entered;
      // deleting them removes only the entry itself.
      if (e.is_dir && !e.is_mount && !e.is_symlink) {
        out.folders.push_back({i, std::string(e.name), e.dev, e.ino});
      } else {
        out.files.push_back({i, std::string(e.name), e.size, e.dev, e.ino, e.nlink, e.is_mount});
      }
    });
  }
  // A final report always follows, so the sink ends on the full count even when no threshold
  // fired.
  sink(out.files.size());
  return out;
}

std::pair<uint64_t, uint64_t> count_remaining(const std::string& folder) {
  // A flag that is never set, so this listing always runs to the end.
  std::atomic<bool> never{false};
  FolderListing l = list_tree(folder, never, [](uint64_t) {});
  uint64_t bytes = 0;
  for (const ListedFile& f : l.files) bytes += f.size;
  return {l.files.size(), bytes};
}

std::string delete_failure_reason(const std::string& path, std::optional<int> error) {
  // A path of 260 or more UTF-16 units gets the too-long text before anything else is looked at.
  if (utf16_units(path) >= 260) return "路徑太長，垃圾桶無法處理（進階模式可以直接永久刪除）。";
  int code = error && *error ? windows_error_code(*error) : 0;
  struct stat st {};
  const bool readable = ::lstat(path.c_str(), &st) == 0;
  // With no errno given, a plain file is opened for reading to see whether access itself fails;
  // O_NONBLOCK keeps a FIFO from blocking the open.
  if (!(error && *error) && readable && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      code = windows_error_code(errno);
    } else {
      ::close(fd);
    }
  }
  // A path that no longer exists, with no other code found, maps to code 2 and so gets the
  // not-found text.
  if (!readable && errno == ENOENT && code == 0) code = 2;
  switch (code) {
    case 2:
    case 3:
      return "找不到這個項目（可能已經被刪除或移動）。";
    case 32:
    case 33: {
      // Names the processes holding the path when the lookup finds any; otherwise a general in-use
      // text is given.
      auto names = lock_holders(path);
      if (!names.empty())
        return fmt::format("檔案正在被「{}」使用；關閉它之後再試一次。", holders_text(names));
      return "檔案正在被其他程式使用；關閉那個程式後再試一次。";
    }
    case 5:
      return "沒有權限刪除（可能是系統或其他使用者的檔案）。";
    default:
      break;
  }
  // A folder with no specific code gets the text for a folder only partly removed because of files
  // inside it.
  if (readable && S_ISDIR(st.st_mode))
    return "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。";
  return kNoReason;
}

std::optional<ProbeResult> recycle_probe(const std::string& folder, const std::atomic<bool>& stop,
                                         const DeleteSink& sink) {
  // The listing runs first so its progress reaches the sink; a stop during the file scan returns
  // nullopt as well, so callers check stop themselves to tell it from a clear result.
  FolderListing l = list_tree(folder, stop, [&](uint64_t n) {
    DeleteProgressMsg m;
    m.kind = DeleteProgressMsg::Kind::Listing;
    m.n = n;
    sink(m);
  });
  // The folder moves in one rename: only what stops that rename, or a mount travelling along, blocks it.
  auto [parent, leaf] = split_leaf(folder);
  struct stat ps {
  }, fs{};
  if (::stat(parent.c_str(), &ps) == 0 && ::lstat(folder.c_str(), &fs) == 0) {
    // Renaming needs write and search rights on the parent, checked with the effective ids.
    bool denied = ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0;
    const uid_t me = ::geteuid();
    // In a sticky parent only root, the folder's owner or the parent's owner may rename the
    // folder.
    if ((ps.st_mode & S_ISVTX) && me != 0 && fs.st_uid != me && ps.st_uid != me) denied = true;
    for (const std::string& p : {folder, parent}) {
      int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      int flags = 0;
      // An immutable or append-only flag on the folder or its parent also blocks the rename; if
      // the ioctl fails, no flag is taken as set.
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        denied = true;
      ::close(fd);
    }
    // Permission problems are reported against the folder itself with code 5, before any file is
    // scanned.
    if (denied) return ProbeResult{folder, 5};
  }
  const uint64_t total = l.files.size();
  uint64_t checked = 0;
  for (const ListedFile& f : l.files) {
    if (stop.load()) return std::nullopt;
    if (++checked % 500 == 0) {
      DeleteProgressMsg m;
      m.kind = DeleteProgressMsg::Kind::Probing;
      m.n = checked;
      m.total = total;
      sink(m);
    }
    // The first mount point found stops the scan and is returned as the blocking entry with code
    // 32.
    if (f.is_mount) return ProbeResult{l.file_path(f), 32};
  }
  return std::nullopt;
}

uint64_t next_batch_size(uint64_t b, uint64_t t, uint64_t e) {
  // b*t/e is the size that fits target t at the last rate, capped at four times the last size and
  // at 2000. With b=8, t=500: e=100 gives min(32, 40, 2000)=32, e=1000 gives 4, and e=5000 puts
  // b*t below e, so the next batch is 1. Zero elapsed counts as 1 ms.
  if (e == 0) e = 1;
  if (b * t < e) return 1;
  return std::min<uint64_t>({std::max<uint64_t>(4 * b, 4), b * t / e, 2000});
}

std::vector<int> recycle_paths(const std::vector<std::string>& paths) {
  std::vector<int> errors(paths.size(), 0);
  // With the fake-trash test hook set, items are renamed into that folder instead of the Trash,
  // with an optional delay before each.
  if (auto fake = test_hook_env("KORVELUND_FAKE_RECYCLE")) {
    // k runs across calls, and NOREPLACE: equal names never overwrite each other.
    static std::atomic<uint64_t> k{0};
    std::error_code ec;
    std::filesystem::create_directories(*fake, ec);
    const uint64_t d = parse_hook_ms(test_hook_env("KORVELUND_FAKE_RECYCLE_MS").value_or("")).value_or(0);
    for (size_t i = 0; i < paths.size(); ++i) {
      sleep_ms(d);
      std::string name = lossy_utf8(split_leaf(paths[i]).second);
      // Names take the form pid-counter-leaf, for example "4021-7-notes.txt".
      std::string to = join_path(*fake, fmt::format("{}-{}-{}", ::getpid(), k++, name));
      if (::renameat2(AT_FDCWD, paths[i].c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        errors[i] = errno;
    }
    return errors;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path goes to trash_put on its own; a failure records its error and the rest still run.
    auto put = trash_put(paths[i]);
    if (!put) errors[i] = put.error();
  }
  return errors;
}

std::vector<DeleteOutcome> recycle_list(const std::vector<DeleteJobItem>& items,
                                        const std::atomic<bool>& stop, uint64_t target_ms,
                                        const DeleteSink& sink) {
  using S = DeleteOutcome::Status;
  // Items never reached because of a stop keep an empty slot and come out as a default
  // DeleteOutcome, whose status is Stopped.
  std::vector<std::optional<DeleteOutcome>> slots(items.size());
  auto gone = [](const std::string& p) {
    struct stat st {};
    // Only a confirmed ENOENT counts as gone; any other lstat failure counts the item as still
    // there.
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  auto started = [&](uint64_t bytes, uint64_t files, uint64_t count, const std::string& path) {
    DeleteProgressMsg m;
    m.kind = DeleteProgressMsg::Kind::ItemStarted;
    m.bytes = bytes, m.files = files, m.count = count, m.path = path;
    sink(m);
  };
  auto advanced = [&](uint64_t bytes, uint64_t files) {
    DeleteProgressMsg m;
    m.kind = DeleteProgressMsg::Kind::Advanced;
    m.bytes = bytes, m.files = files;
    sink(m);
  };
  uint64_t batch = 8;
  size_t i = 0;
  while (i < items.size() && !stop.load()) {
    const DeleteJobItem& item = items[i];
    if (item.is_dir) {
      // A folder is its own step: probed first so a blocked folder is reported without a move
      // attempt, then moved in one call.
      started(item.bytes, item.files, 1, item.display);
      auto probe = recycle_probe(item.path, stop, sink);
      DeleteProgressMsg working;
      working.kind = DeleteProgressMsg::Kind::Working;
      sink(working);
      // A stop during the probe abandons this folder with its slot left empty.
      if (stop.load()) break;
      DeleteOutcome out;
      if (probe) {
        auto [parent, leaf] = split_leaf(probe->path);
        // The name of the folder holding the blocking entry, quoted in the texts as an example.
        std::string folder = lossy_utf8(split_leaf(parent).second);
        auto holders = lock_holders(probe->path);
        out.status = S::Failed;
        if (probe->code == 5) {
          out.reason = fmt::format(
              "沒有權限移動裡面的檔案（例如 {} 資料夾）。可以取消勾選「移到垃圾桶」直接刪除，或略過。",
              folder);
        } else if (!holders.empty()) {
          out.reason = fmt::format(
              "「{}"
              "」正在使用裡面的檔案，整個資料夾放不進垃圾桶。先關掉它再試；或取消勾選「移到垃圾桶」，"
              "直接刪除時會略過使用中的檔案。",
              holders_text(holders));
        } else {
          out.reason = fmt::format(
              "裡面有檔案正在被其他程式使用（例如 {} "
              "資料夾），整個資料夾放不進垃圾桶。先關掉可能在用它的程式（例如 VS "
              "Code、終端機）再試；或取消勾選「移到垃圾桶」，直接刪除時會略過使用中的檔案。",
              folder);
        }
      } else {
        int err = recycle_paths({item.path}).front();
        if (gone(item.path)) {
          out.status = S::Done;
        } else {
          // Relisting tells a partial move from none: with 100 files counted and 30 left, the
          // result is Partial and bytes_done is the item's bytes minus those left, floored at 0.
          auto [files_left, bytes_left] = count_remaining(item.path);
          out.reason = delete_failure_reason(item.path, err ? std::optional(err) : std::nullopt);
          if (files_left < item.files) {
            out.status = S::Partial;
            out.files_left = files_left;
            out.bytes_left = bytes_left;
            out.bytes_done = item.bytes > bytes_left ? item.bytes - bytes_left : 0;
          } else {
            out.status = S::Failed;
          }
        }
      }
      slots[i] = std::move(out);
      advanced(item.bytes, item.files);
      ++i;
      continue;
    }
    // Consecutive plain files are gathered up to the current batch size; a folder or the end of
    // the list closes the batch.
    size_t end = i;
    uint64_t bytes = 0;
    std::vector<std::string> paths;
    while (end < items.size() && !items[end].is_dir && end - i < batch) {
      bytes += items[end].bytes;
      paths.push_back(items[end].path);
      ++end;
    }
    const uint64_t n = end - i;
    started(bytes, n, n, item.display);
    auto t0 = Clock::now();
    std::vector<int> errors = recycle_paths(paths);
    // Elapsed time is floored at 1 ms and feeds the next batch size.
    uint64_t elapsed = std::max<uint64_t>(
        1, static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
    for (size_t j = i; j < end; ++j) {
      DeleteOutcome out;
      // Each file's status comes from whether it is gone, not from the returned error, which only
      // feeds the reason text.
      if (gone(items[j].path)) {
        out.status = S::Done;
      } else {
        out.status = S::Failed;
        int err = errors[j - i];
        out.reason = delete_failure_reason(items[j].path, err ? std::optional(err) : std::nullopt);
      }
      slots[j] = std::move(out);
    }
    advanced(bytes, n);
    batch = next_batch_size(batch, target_ms, elapsed);
    i = end;
  }
  std::vector<DeleteOutcome> out;
  out.reserve(items.size());
  for (auto& s : slots) out.push_back(s ? std::move(*s) : DeleteOutcome{});
  return out;
}

PermanentItemResult delete_permanent_item(const std::string& path, const std::atomic<bool>& stop,
                                          const DeleteSink& sink) {
  PermanentItemResult r;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return r;
  auto [parent, leaf] = split_leaf(path);
  // A non-folder, links included, is unlinked directly; its bytes count as freed only with a
  // single link, since other names keep the data.
  if (!S_ISDIR(st.st_mode)) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t freed = st.st_nlink < 2 ? size : 0;
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0) {
      DeleteProgressMsg m;
      m.kind = DeleteProgressMsg::Kind::Advanced;
      m.bytes = size, m.files = 1;
      sink(m);
      r.files_done = 1, r.bytes_done = size, r.freed = freed;
    } else {
      // Only access and busy errors are kept; other causes are left for delete_failure_reason to
      // find by looking again.
      if (errno == EACCES || errno == EPERM || errno == EBUSY) r.first_errno = errno;
      r.files_left = 1, r.bytes_left = size, r.first_failed = path;
    }
    return r;
  }
  if (is_mount_point(path)) {
    // Another file system's root is never emptied from here.
    r.first_failed = path;
    return r;
  }
  FolderListing l = list_tree(path, stop, [&](uint64_t n) {
    DeleteProgressMsg m;
    m.kind = DeleteProgressMsg::Kind::Listing;
    m.n = n;
    sink(m);
  });
  DeleteProgressMsg working;
  working.kind = DeleteProgressMsg::Kind::Working;
  sink(working);
  // An empty listing means the path could not be opened as a real folder.
  if (l.folders.empty()) {
    r.first_failed = path;
    return r;
  }
  struct stat rs {};
  UniqueFd root = open_real_folder(path, rs);
  // The root is reopened and must still be the listed folder, so every descriptor-relative step
  // starts from that same folder.
  if (!root || rs.st_dev != l.folders[0].dev || rs.st_ino != l.folders[0].ino) {
    r.first_failed = path;
    return r;
  }

  // Files grouped by folder, so each folder is opened (and checked) once.
  std::vector<std::vector<uint32_t>> by_folder(l.folders.size());
  for (uint32_t f = 0; f < l.files.size(); ++f) by_folder[l.files[f].folder].push_back(f);
  std::vector<int> failed(l.files.size(), 0);  // the errno of each file that stayed
  std::atomic<uint64_t> files_done{0}, bytes_done{0}, freed{0};
  // Hard-linked files are tallied per identity and freed only when every link went: a file with 2
  // links both inside the tree reaches removed 2 and counts once, while with one link outside
  // nothing is freed.
  struct Tally {
    uint32_t links, removed;
    uint64_t size;
  };
  std::mutex tally_lock;
  std::unordered_map<uint64_t, Tally> tally;
  // Each folder's files are unlinked in their own task; a file belongs to one folder, so each slot
  // of failed is written by one task, the counters are atomic and the tally is guarded by its
  // mutex.
  tbb::parallel_for(size_t(0), l.folders.size(), [&](size_t d) {
    const auto& files = by_folder[d];
    if (files.empty()) return;
    UniqueFd fd = stop.load() ? UniqueFd() : open_listed(l, static_cast<uint32_t>(d), root.get());
    for (uint32_t f : files) {
      const ListedFile& file = l.files[f];
      if (!fd || stop.load() || file.is_mount) {
        // A file not attempted is marked ESTALE when its folder could not be reopened, EBUSY for a
        // mount point and EINTR after a stop.
        failed[f] = !fd ? ESTALE : file.is_mount ? EBUSY : EINTR;
        continue;
      }
      if (::unlinkat(fd.get(), file.name.c_str(), 0) != 0) {
        // A failed unlink with errno 0 is recorded as EIO so the file still counts as failed.
        failed[f] = errno ? errno : EIO;
        continue;
      }
      files_done += 1;
      bytes_done += file.size;
      if (file.nlink > 1) {
        std::lock_guard g(tally_lock);
        auto [it, fresh] =
            tally.try_emplace(mix_file_id(file.dev, file.ino), Tally{file.nlink, 0, file.size});
        it->second.removed += 1;
      } else {
        freed += file.size;
      }
      DeleteProgressMsg m;
      m.kind = DeleteProgressMsg::Kind::Advanced;
      m.bytes = file.size, m.files = 1;
      sink(m);
    }
  });
  // Descending index visits children before parents; a folder that still holds anything fails its
  // removal and is left without a record.
  for (size_t d = l.folders.size(); d-- > 1;) {
    UniqueFd up = open_listed(l, l.folders[d].parent, root.get());
    if (up) ::unlinkat(up.get(), l.folders[d].name.c_str(), AT_REMOVEDIR);
  }
  // The root descriptor is closed before the root itself is removed.
  root = UniqueFd();
  {
    UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    // The root is removed only if the entry at its name is still the listed folder, checked
    // without following a link.
    if (pfd && ::fstatat(pfd.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == l.folders[0].ino && now.st_dev == l.folders[0].dev)
      ::unlinkat(pfd.get(), leaf.c_str(), AT_REMOVEDIR);
  }
  uint64_t freed_links = 0;
  for (const auto& [id, t] : tally)
    if (t.removed >= t.links) freed_links += t.size;
  r.files_done = files_done.load();
  r.bytes_done = bytes_done.load();
  r.freed = freed.load() + freed_links;
  // The first failed file in listing order becomes first_failed; every failed file adds to the
  // counts left.
  for (uint32_t f = 0; f < l.files.size(); ++f) {
    if (!failed[f]) continue;
    if (!r.first_failed) {
      r.first_failed = l.file_path(l.files[f]);
      if (failed[f] == EACCES || failed[f] == EPERM || failed[f] == EBUSY) r.first_errno = failed[f];
    }
    r.files_left += 1;
    r.bytes_left += l.files[f].size;
  }
  r.stopped = stop.load();
  return r;
}

std::vector<DeleteOutcome> delete_permanent_list(const std::vector<DeleteJobItem>& items,
                                                 const std::atomic<bool>& stop, const DeleteSink& sink) {
  using S = DeleteOutcome::Status;
  std::vector<DeleteOutcome> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (stop.load()) break;
    const DeleteJobItem& item = items[i];
    DeleteProgressMsg m;
    m.kind = DeleteProgressMsg::Kind::ItemStarted;
    m.bytes = item.bytes, m.files = item.files, m.count = 1, m.path = item.display;
    sink(m);
    PermanentItemResult r = delete_permanent_item(item.path, stop, sink);
    DeleteOutcome& o = out[i];
    o.freed = r.freed;
    struct stat st {};
    // Done needs nothing left and the path gone; otherwise the counts decide between Stopped,
    // Partial and Failed.
    if (r.files_left == 0 && ::lstat(item.path.c_str(), &st) != 0) {
      o.status = S::Done;
      continue;
    }
    auto reason = [&] {
      return r.first_failed ? delete_failure_reason(*r.first_failed, r.first_errno) : std::string(kNoReason);
    };
    // Stopped means the stop came before any file was removed; a stop after some removals is
    // Partial with its own text.
    if (r.files_done == 0 && r.stopped) {
      o.status = S::Stopped;
    } else if (r.files_done > 0) {
      o.status = S::Partial;
      o.reason = r.stopped ? "按了停止，這個資料夾只刪了一部分。" : reason();
      o.bytes_done = r.bytes_done;
      o.files_left = r.files_left;
      o.bytes_left = r.bytes_left;
    } else {
      o.status = S::Failed;
      o.reason = reason();
    }
  }
  return out;
}

std::optional<uint64_t> free_space_of(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct statvfs v {};
    // f_bavail is the space open to unprivileged users: 1,000 blocks of 4,096 bytes give
    // 4,096,000.
    if (::statvfs(p.c_str(), &v) == 0) return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    // A missing path falls back to its ancestors in turn; any other error, or reaching the root,
    // gives nullopt.
    if (errno != ENOENT || p == "/" || p.empty()) return std::nullopt;
    p = split_leaf(p).first;
  }
}

int remove_tree_at(int dirfd, const std::string& name) {
  struct stat st {};
  // The type is read without following a link; anything but a folder, links included, is unlinked
  // as it is.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  struct stat up {};
  if (::fstat(dirfd, &up) == 0 && up.st_dev != st.st_dev) return EXDEV;  // a mount: never entered
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat again {};
  // The identity from fstatat is checked again on the opened folder, so a swap between the two
  // calls is refused with ESTALE.
  if (::fstat(fd.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) return ESTALE;
  auto home = platform::fs_identity(fd.get());
  if (!home) return home.error();
  auto buf = std::make_unique<platform::ListBuffer>();
  // All names are collected before any removal, so the listing never reads a folder that is
  // changing.
  std::vector<std::string> names;
  platform::list_dir(fd.get(), *home, *buf,
                     [&](const platform::EntryStat& e) { names.emplace_back(e.name); });
  // Removal keeps going past failures; only the first errno is returned.
  int first = 0;
  for (const std::string& n : names) {
    int err = remove_tree_at(fd.get(), n);
    if (err && !first) first = err;
  }
  // The descriptor is closed before the folder is removed from its parent.
  fd = UniqueFd();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
  return first;
}

}  // namespace kv
