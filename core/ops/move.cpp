/*
 * Moves a folder to another file system and leaves a symbolic link in its place, and moves it
 * back. move_folder first checks the move (move_check, then scan_for_links). It copies and
 * hash-verifies the tree into "<dest>.dmk-partial" with copy_tree_verified, and refuses if files
 * are still held open. It then renames the source to "<source>.dmk-moving", renames the partial
 * copy onto the destination, and links the old place to it. After the contents read the same
 * through the link, it deletes the moving copy. Any failure after the first rename goes through
 * move_rollback. move_back_folder copies the far folder home into "<link>.dmk-back", swaps it in
 * for the link, then deletes the far copy. MoveProgress.stage goes 1 copy, 2 verify, 3 switch, 4
 * delete, 5 done, and the step hook is told each step's name.
 */
#include "core/ops/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <blake3.h>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/base/text.h"
#include "core/ops/delete.h"
#include "core/ops/hooks.h"
#include "core/ops/junctions.h"
#include "core/scan/volumes.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/procs.h"

namespace kv {

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// Returned only from copy_tree_verified, which runs before any rename touches the source folder.
const char* const kCancelled = "已取消，原資料夾沒有任何變動。";
// A runtime format string with one placeholder, filled through fmt::runtime in scan_for_links.
const char* const kLinkText = "裡面有捷徑資料夾或連結（{}），為了安全不搬這個資料夾。";

std::string show(std::string_view p) {
  return lossy_utf8(p);
}

// Adds a slash only when dir lacks a trailing one, so join("/", "a") gives "/a", not "//a".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string error_text(int err) {
  return os_error_text(err);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// lstat, so a dangling symlink still counts as existing.
bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A symlink to a folder does not count, since lstat does not follow it.
bool is_real_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void hook_step(const MoveStepHook& hook, std::string_view step) {
  if (hook) hook(step);
}

// The nearest existing ancestor's device, to tell file systems apart for a path not made yet.
std::optional<uint64_t> device_of(std::string path) {
  // stat follows symlinks, so a linked ancestor reports the device it points to. For
  // "/mnt/b/new/x" with only "/mnt/b" present, the loop tries "/mnt/b/new/x", then "/mnt/b/new",
  // then "/mnt/b".
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path == "/" || path.empty()) return std::nullopt;
    size_t slash = path.rfind('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

// One regular file copied by descriptors: created new, content, mode, owner (as root), times.
int copy_file(const std::string& from, const std::string& to) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from blocking on a FIFO. The file
  // type check below then rejects anything that is not a regular file.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // O_EXCL makes an existing target an error instead of overwriting it. The file starts at 0600
  // and gets its real mode only after the content is written.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  bool fallback = false;
  for (;;) {
    // Copies in chunks of up to 1 GiB until end of file. With null offsets both file positions
    // advance, so the read/write fallback resumes wherever copy_file_range stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy this pair of files, not that the data is bad, so
      // the plain loop takes over.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return errno;
    }
  }
  if (fallback) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes is reported as EIO so the loop cannot spin forever.
        if (w <= 0) return w < 0 ? errno : EIO;
        done += w;
      }
    }
  }
  // Ownership is set only as root, and before fchmod, because chown clears set-user-ID and
  // set-group-ID bits that the mode must keep.
  if (::geteuid() == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) return errno;
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  // Times are set last so that no later write or metadata change moves the modification time.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return errno;
  return 0;
}

// Folder mode, owner and times from the source, applied once its files are in.
void copy_dir_meta(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;
  if (::geteuid() == 0 && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) return;
  ::chmod(to.c_str(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string relative_to(const std::string& root, const std::string& path) {
  // Empty unless path lies strictly under root. With root "/a", "/a/b/c" gives "b/c", while "/ab"
  // and "/a" give "".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return {};
}

std::expected<std::pair<double, double>, std::string> copy_tree_verified(
    const std::string& source, const std::string& copy, const std::vector<MoveFile>& files,
    const std::vector<std::string>& folders, MoveProgress& progress, const MoveStepHook& hook) {
  const auto t0 = Clock::now();
  progress.stage = 1;
  std::error_code ec;
  std::filesystem::create_directories(copy, ec);
  if (ec) return std::unexpected(fmt::format("無法在目標建立資料夾：{}", error_text(ec.value())));
  // scan_for_links lists a parent before its children, so each mkdir finds its parent already
  // made. EEXIST is tolerated.
  for (const std::string& rel : folders) {
    if (::mkdir(join(copy, rel).c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("無法在目標建立資料夾：{}", error_text(errno)));
  }
  // A per-file test delay; it is 0 unless the test hooks are on.
  const uint64_t slow = parse_hook_ms(test_hook_env("KORVELUND_TEST_SLOW_COPY_MS").value_or("")).value_or(0);
  for (const MoveFile& f : files) {
    if (progress.cancel.load()) return std::unexpected(kCancelled);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    const std::string rel = relative_to(source, f.path);
    if (int err = copy_file(f.path, join(copy, rel)))
      return std::unexpected(fmt::format("複製「{}」失敗：{}", show(rel), error_text(err)));
    progress.done_bytes += f.size;
    progress.done_files += 1;
  }
  // Folders are handled in reverse of their listing order, so children come before parents and a
  // parent's restored mode cannot block the path to a child. The copy's root goes last.
  for (size_t i = folders.size(); i-- > 0;) copy_dir_meta(join(source, folders[i]), join(copy, folders[i]));
  copy_dir_meta(source, copy);
  // The hashes must read what reached the disk, not the page cache the copy left behind.
  {
    UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushes the whole file system holding the copy before any hash is read.
    if (fd) ::syncfs(fd.get());
  }
  for (const MoveFile& f : files) {
    UniqueFd fd(::open(join(copy, relative_to(source, f.path)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Drops the copy's cached pages, so the hashes below read the data back from disk.
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  const double copy_ms = ms_since(t0);
  hook_step(hook, "verify");
  progress.stage = 2;
  // done_bytes restarts at zero so that stage 2 reports bytes verified.
  progress.done_bytes = 0;
  const auto t1 = Clock::now();
  std::mutex first_lock;
  std::optional<std::string> first;
  std::atomic<bool> failed{false};
  // Files are verified in parallel. Only the first failure's text is kept, under the lock, and the
  // failed flag makes the remaining iterations return at once.
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    if (failed.load()) return;
    auto fail = [&](std::string text) {
      std::lock_guard g(first_lock);
      if (!first) first = std::move(text);
      failed = true;
    };
    if (progress.cancel.load()) return fail(kCancelled);
    const MoveFile& f = files[i];
    const std::string rel = relative_to(source, f.path);
    const std::string target = join(copy, rel);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(fmt::format("複製後找不到「{}」。", show(rel)));
    // The cheap size check runs before hashing either file.
    if (static_cast<uint64_t>(st.st_size) != f.size)
      return fail(fmt::format("「{}」複製後大小不一致，已停止。", show(rel)));
    auto a = blake3_file(f.path);
    if (!a) return fail(a.error());
    auto b = blake3_file(target);
    if (!b) return fail(b.error());
    if (*a != *b) return fail(fmt::format("「{}」複製後內容不一致（內容檢查碼不同），已停止。", show(rel)));
    progress.done_bytes += f.size;
  });
  if (first) return std::unexpected(*first);
  return std::pair(copy_ms, ms_since(t1));
}

// Up to five files of the folder that another process holds; checked before the switch because a
// folder renames fine with files open, and what they write later would go to the old copy.
std::vector<std::string> in_use_files(const std::string& source, const std::vector<MoveFile>& files,
                                      const std::vector<std::string>& folders) {
  // binary_search needs held sorted ascending. Ids are compared in the mixed device-and-inode form
  // that mix_file_id produces.
  std::vector<uint64_t> held = held_file_ids();
  std::vector<std::string> names;
  auto check = [&](const std::string& p) {
    struct stat st {};
    if (names.size() < 5 && ::lstat(p.c_str(), &st) == 0 &&
        std::binary_search(held.begin(), held.end(), mix_file_id(st.st_dev, st.st_ino)))
      names.push_back(show(p));
  };
  check(source);
  for (const std::string& rel : folders) check(join(source, rel));
  // Stops at 5 names and looks at no more than the first 5000 files, which bounds the time spent
  // here.
  for (size_t i = 0; i < files.size() && i < 5000 && names.size() < 5; ++i) check(files[i].path);
  return names;
}

void chmod_folders_writable(const std::string& root) {
  std::vector<std::string> folders;
  // When the scan refuses the tree or fails, no mode is changed.
  if (!scan_for_links(root, &folders)) return;
  ::chmod(root.c_str(), 0700);
  for (const std::string& rel : folders) {
    std::string p = join(root, rel);
    struct stat st {};
    // Adds owner write and search permission so each folder's entries can be removed. Other mode
    // bits stay as they were.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
  }
}

int remove_whole(const std::string& path) {
  size_t slash = path.rfind('/');
  // The last path component is removed through a descriptor of its parent; a top-level path uses
  // "/" as the parent.
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return errno;
  return remove_tree_at(pfd.get(), path.substr(slash + 1));
}

std::string move_rollback(const std::string& s, const std::string& d, const std::string& p,
                          const std::string& m, bool d_is_ours, const std::string& reason) {
  struct stat st {};
  // Removes the link at the old place only if one is actually there, which frees that name for the
  // rename back.
  if (::lstat(s.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(s.c_str());
  rename_noreplace(m, s);
  // The destination is removed only when this move placed it there (d_is_ours). The partial copy
  // is always cleared.
  if (d_is_ours) remove_tree_report(d);
  remove_tree_report(p);
  return fmt::format("{}；已還原成原來的樣子。", reason);
}

}  // namespace

std::string gib_text(uint64_t bytes) {
  // Gibibytes to one decimal place; for example, 1610612736 bytes gives "1.5".
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
}

std::expected<std::vector<MoveFile>, std::string> scan_for_links(const std::string& folder,
                                                                 std::vector<std::string>* folders) {
  std::vector<MoveFile> files;
  // An explicit stack of paths relative to folder walks the tree depth-first. The empty path
  // stands for folder itself.
  std::vector<std::string> stack{""};
  auto buf = std::make_unique<platform::ListBuffer>();
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::string dir = rel.empty() ? folder : join(folder, rel);
    // O_NOFOLLOW makes a folder that became a symlink since it was listed fail to open.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("無法讀取「{}」：{}", show(dir), error_text(errno)));
    auto home = platform::fs_identity(fd.get());
    if (!home) return std::unexpected(error_text(home.error()));
    std::optional<std::string> refusal;
    int err = platform::list_dir(fd.get(), *home, *buf, [&](const platform::EntryStat& e) {
      // After the first refusal all later entries are ignored, and entries whose stat failed are
      // skipped silently.
      if (refusal || e.stat_errno) return;
      const std::string child_rel = rel.empty() ? std::string(e.name) : join(rel, e.name);
      const std::string full = join(folder, child_rel);
      if (e.is_symlink || e.is_mount) {
        refusal = fmt::format(fmt::runtime(kLinkText), show(full));
      } else if (e.is_dir) {
        stack.push_back(child_rel);
        // A folder is added to the list when it is found, so every parent precedes its children.
        if (folders) folders->push_back(child_rel);
      } else if (S_ISREG(e.mode)) {
        files.push_back({full, e.size});
      } else {
        refusal = fmt::format("裡面有特殊檔案（{}），為了安全不搬這個資料夾。", show(full));
      }
    });
    if (refusal) return std::unexpected(*refusal);
    if (err) return std::unexpected(error_text(err));
  }
  return files;
}

std::string move_dest_base(const std::optional<std::string>& move_base, const std::string& mount,
                           const std::string& name) {
  std::string base;
  // The configured base is used only when it lies on the source's volume. Otherwise the home
  // folder is used if it is on that volume and is not "/", and else the volume's mount point.
  if (move_base && !move_base->empty() && volume_key(normalise_path(*move_base)) == mount) {
    base = normalise_path(*move_base);
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] == '/' ? normalise_path(home) : std::string();
    std::string top = !h.empty() && h != "/" && volume_key(h) == mount ? h : mount;
    base = join(top, kMoveFolderName);
  }
  std::string candidate = join(base, name);
  // A taken name gets a number, starting from "name (2)". lstat counts even a dangling link as
  // taken.
  for (unsigned n = 2; exists_nofollow(candidate); ++n)
    candidate = join(base, fmt::format("{} ({})", name, n));
  return candidate;
}

std::expected<std::pair<uint64_t, uint64_t>, std::string> move_check(const std::string& source,
                                                                     const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return std::unexpected(fmt::format("找不到「{}」：{}", show(source), error_text(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected("這個資料夾已經是捷徑（已經搬過了）；要還原請用「搬回來」。");
  if (!S_ISDIR(st.st_mode)) return std::unexpected("只能搬資料夾。");
  // The history records the paths as text, and a move back must find them again.
  if (!is_valid_utf8(source) || !is_valid_utf8(target))
    return std::unexpected("這個資料夾的名稱含有無法記錄的字元，為了安全不搬。");
  struct stat ts {};
  // stat follows links, so a target that is a link to an existing entry is refused too.
  if (::stat(target.c_str(), &ts) == 0)
    return std::unexpected(fmt::format("目標「{}」已經存在。", show(target)));
  auto from = device_of(source), to = device_of(target);
  // An unknown device on either side is refused like a same-device move.
  if (!from || !to || *from == *to) return std::unexpected("目標在同一顆磁碟上，搬過去不會多出空間。");
  auto files = scan_for_links(source);
  if (!files) return std::unexpected(files.error());
  uint64_t total = 0;
  for (const MoveFile& f : *files) total += f.size;
  // An unknown free space counts as 0, so the move is refused.
  uint64_t free = free_space_of(target).value_or(0);
  if (free < total + kMoveMargin)
    return std::unexpected(
        fmt::format("目標磁碟空間不夠：需要 {} GB，只剩 {} GB。", gib_text(total), gib_text(free)));
  // Returns the total bytes and the file count.
  return std::pair<uint64_t, uint64_t>(total, files->size());
}

std::expected<std::array<uint8_t, 32>, std::string> blake3_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(error_text(errno));
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Reads 1 MiB at a time, retrying on EINTR, and returns the 32-byte digest.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

int64_t count_dir_entries(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  auto home = platform::fs_identity(fd.get());
  if (!home) return -1;
  auto buf = std::make_unique<platform::ListBuffer>();
  int64_t n = 0;
  // -1 only when nothing could be counted. A listing that fails after some entries returns the
  // partial count.
  if (platform::list_dir(fd.get(), *home, *buf, [&](const platform::EntryStat&) { ++n; }) != 0 && n == 0)
    return -1;
  return n;
}

std::vector<std::string> remove_tree_report(const std::string& path) {
  // An empty result means the path is gone. On a first failure, folders are made writable and the
  // removal is retried once.
  if (!exists_nofollow(path) || remove_whole(path) == 0) return {};
  chmod_folders_writable(path);
  if (remove_whole(path) == 0 || !exists_nofollow(path)) return {};
  std::atomic<bool> never{false};
  FolderListing left = list_tree(path, never, [](uint64_t) {});
  // With no folders left in the listing, the path itself is reported. Otherwise up to 20 leftover
  // files are listed.
  if (left.folders.empty()) return {show(path)};
  std::vector<std::string> out;
  for (size_t i = 0; i < left.files.size() && out.size() < 20; ++i)
    out.push_back(show(left.file_path(left.files[i])));
  return out;
}

std::expected<MoveOutcome, std::string> move_folder(const std::string& s, const std::string& d,
                                                    MoveProgress& progress, const MoveStepHook& hook) {
  auto checked = move_check(s, d);
  if (!checked) return std::unexpected(checked.error());
  std::vector<std::string> folders;
  // The scan is repeated to collect the relative folder list, which copy_tree_verified needs.
  auto files = scan_for_links(s, &folders);
  if (!files) return std::unexpected(files.error());
  uint64_t total = 0;
  for (const MoveFile& f : *files) total += f.size;
  progress.total_bytes = total;
  progress.total_files = files->size();

  const std::string p = d + ".dmk-partial", m = s + ".dmk-moving";
  hook_step(hook, "copy");
  // Clears anything already at the partial path, because copy_file's O_EXCL would otherwise fail
  // on leftover files.
  remove_tree_report(p);
  auto times = copy_tree_verified(s, p, *files, folders, progress, hook);
  if (!times) {
    remove_tree_report(p);
    return std::unexpected(times.error());
  }

  // Checked after the copy and before any rename. A failure here only discards the partial copy.
  auto busy = in_use_files(s, *files, folders);
  if (!busy.empty()) {
    remove_tree_report(p);
    std::string names;
    for (const std::string& n : busy) names += (names.empty() ? "" : "、") + n;
    return std::unexpected(
        fmt::format("這些檔案正在被其他程式使用：{}。請先關閉那些程式；原資料夾沒有任何變動。", names));
  }
  progress.stage = 3;
  hook_step(hook, "switch");
  if (int err = rename_noreplace(s, m)) {
    remove_tree_report(p);
    return std::unexpected(
        fmt::format("原資料夾正在被使用，無法切換（{}）。請關閉使用它的程式後再試；原資料夾沒有任何變動。",
                    error_text(err)));
  }
  // The destination was not placed yet, so d_is_ours is false and the rollback leaves any existing
  // destination alone.
  if (int err = rename_noreplace(p, d))
    return std::unexpected(
        move_rollback(s, d, p, m, false, fmt::format("無法完成目標資料夾（{}）", error_text(err))));
  hook_step(hook, "placed");
  // The old name is free now that the source has been renamed away.
  if (auto made = create_junction(s, d); !made)
    return std::unexpected(
        move_rollback(s, d, p, m, true, fmt::format("無法在原位置建立捷徑（{}）", made.error().message)));
  // Compares only the top-level entry counts, read through the link and directly. A negative count
  // also rolls back.
  int64_t via_link = count_dir_entries(s), direct = count_dir_entries(d);
  if (via_link < 0 || via_link != direct)
    return std::unexpected(move_rollback(s, d, p, m, true, "捷徑建立後讀不到內容"));

  MoveOutcome out{show(s), show(d), {}, total, files->size(), times->first, times->second};
  progress.stage = 4;
  hook_step(hook, "delete");
  // Anything that cannot be deleted is reported in left_behind instead of failing the move, since
  // the new place is already in use.
  out.left_behind = remove_tree_report(m);
  progress.stage = 5;
  return out;
}

std::expected<MoveOutcome, std::string> move_back_folder(const std::string& l, MoveProgress& progress,
                                                         const MoveStepHook& hook) {
  auto t = junction_target(l);
  if (!t) return std::unexpected("這不是搬過的資料夾（不是捷徑）。");
  if (!is_real_dir(*t)) return std::unexpected(fmt::format("找不到搬過去的資料夾「{}」。", show(*t)));
  std::vector<std::string> folders;
  auto files = scan_for_links(*t, &folders);
  if (!files) return std::unexpected(files.error());
  uint64_t total = 0;
  for (const MoveFile& f : *files) total += f.size;
  // Free space is checked on the file system that holds the link, where the copy will land.
  uint64_t free = free_space_of(l).value_or(0);
  if (free < total + kMoveMargin)
    return std::unexpected(
        fmt::format("原來的磁碟空間不夠：需要 {} GB，只剩 {} GB。", gib_text(total), gib_text(free)));
  progress.total_bytes = total;
  progress.total_files = files->size();

  const std::string b = l + ".dmk-back";
  hook_step(hook, "copy");
  remove_tree_report(b);
  auto times = copy_tree_verified(*t, b, *files, folders, progress, hook);
  if (!times) {
    remove_tree_report(b);
    return std::unexpected(times.error());
  }
  progress.stage = 3;
  hook_step(hook, "switch");
  // If the link cannot be removed, only the home copy is discarded; the far folder stays reachable
  // through the link.
  if (::unlink(l.c_str()) != 0) {
    int err = errno;
    remove_tree_report(b);
    return std::unexpected(fmt::format("無法移除捷徑（{}）；沒有任何變動。", error_text(err)));
  }
  if (!is_real_dir(*t)) {
    // The far copy vanished: the verified copy at home is now the only one, so it takes the place.
    rename_noreplace(b, l);
    return std::unexpected("安全檢查失敗：移除捷徑後目標不見了。");
  }
  // On failure the link is made again and the home copy removed, so the state matches the one
  // before the switch.
  if (int err = rename_noreplace(b, l)) {
    create_junction(l, *t);
    remove_tree_report(b);
    return std::unexpected(fmt::format("無法把資料夾放回原位（{}）；已恢復捷徑。", error_text(err)));
  }
  MoveOutcome out{show(*t), show(l), {}, total, files->size(), times->first, times->second};
  progress.stage = 4;
  hook_step(hook, "delete");
  // The far copy is deleted last, after the home copy is in place. Leftovers are reported, not
  // treated as failure.
  out.left_behind = remove_tree_report(*t);
  progress.stage = 5;
  return out;
}

}  // namespace kv
