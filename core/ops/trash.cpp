/*
 * Puts items into trash folders made of files and info and reports on or empties the trashes of a
 * mount. trash_put writes and syncs a record built by trashinfo_text under a free name, then
 * renames the item into files under that same name, trying leaf.2, leaf.3 and onward when a name
 * is taken. bin_info_for_volume counts only items that have a record and sums their allocated size
 * with allocated_below. empty_bin deletes each item before its record and reports failures as
 * 0x8007 texts from hresult_text.
 */
#include "core/ops/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/text.h"
#include "core/ops/delete.h"
#include "core/ops/hooks.h"
#include "core/ops/restore.h"
#include "platform/dirlist.h"
#include "platform/errors.h"

namespace kv {

namespace {

using platform::UniqueFd;

constexpr std::string_view kInfoSuffix = ".trashinfo";

std::string leaf_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// parent_of("/a") is "/" and a bare name's parent is ".", so open always receives a folder path.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// n of 1 is the leaf itself, and n of 2 gives leaf.2.
std::string candidate_name(const std::string& leaf, unsigned n) {
  return n == 1 ? leaf : fmt::format("{}.{}", leaf, n);
}

// Sums st_blocks * 512 for the entry and, for a folder, for everything below it, without following
// links. An entry that cannot be stat'ed adds 0.
uint64_t allocated_below(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  uint64_t total = static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return total;
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return total;
  // fdopendir gets a duplicate so fd stays usable for fstatat; closedir then closes only the
  // duplicate.
  DIR* d = ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!d) return total;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    struct stat cs {};
    if (::fstatat(fd.get(), e->d_name, &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cs.st_mode) && cs.st_dev != st.st_dev) continue;  // a mount inside
    total += allocated_below(fd.get(), e->d_name);
  }
  ::closedir(d);
  return total;
}

std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> out;
  DIR* d = ::fdopendir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// A code of 0 falls back to 0x1F. The low 16 bits go into the 0x8007 form, so code 2 gives
// 0x80070002.
std::string hresult_text(int err) {
  int code = windows_error_code(err);
  if (code == 0) code = 0x1F;  // ERROR_GEN_FAILURE
  return fmt::format("清空垃圾桶失敗（0x{:08X}）", 0x80070000u | static_cast<uint32_t>(code & 0xFFFF));
}

}  // namespace

std::string trashinfo_text(const std::string& path, const TrashDir& trash, int64_t when) {
  std::string value = path;
  if (!trash.topdir.empty()) {
    // A path under topdir is stored relative to it, which is how parse_trashinfo resolves it
    // later: with topdir /mnt/d, /mnt/d/x is stored as x.
    std::string top = trash.topdir == "/" ? "/" : trash.topdir + "/";
    if (value.starts_with(top)) value = value.substr(top.size());
  }
  time_t t = static_cast<time_t>(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  return "[Trash Info]\nPath=" + percent_encode_path(value) + "\nDeletionDate=" + date + "\n";
}

std::expected<TrashDir, int> trash_put(const std::string& path) {
  auto trash = trash_for_put(path);
  if (!trash) return std::unexpected(trash.error());
  UniqueFd info(::open((trash->dir + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd files(::open((trash->dir + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!info || !files || !parent) return std::unexpected(errno ? errno : EIO);
  const std::string leaf = leaf_of(path);
  const std::string text = trashinfo_text(path, *trash, static_cast<int64_t>(::time(nullptr)));
  // Names are tried from leaf up to leaf.99999. The record is created with O_EXCL, so it reserves
  // the name against another writer.
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string name = candidate_name(leaf, n);
    const std::string record = name + std::string(kInfoSuffix);
    int fd = ::openat(info.get(), record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // errno is saved before close can change it, and a failed write or fsync removes the
    // half-written record.
    bool ok = write_all_fd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlinkat(info.get(), record.c_str(), 0);
      return std::unexpected(err);
    }
    // The record is on disk before the item moves: a kill in between leaves the item in place.
    ::fsync(info.get());
    // RENAME_NOREPLACE keeps an item already in files under that name, but without a record, from
    // being overwritten. On EEXIST the record is removed and the next name is tried; any other
    // error removes the record and is returned.
    if (::renameat2(parent.get(), leaf.c_str(), files.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      ::fsync(files.get());
      return *trash;
    }
    err = errno;
    ::unlinkat(info.get(), record.c_str(), 0);
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

std::string bin_info_json(const BinInfo& b) {
  return fmt::format(R"({{"items":{},"bytes":{},"capacity":{},"disabled":{}}})", b.items, b.bytes,
                     b.capacity ? std::to_string(*b.capacity) : "null", b.disabled ? "true" : "false");
}

BinInfo bin_info_for_volume(const std::string& drive) {
  BinInfo out;
  // A "bytes,capacity" test hook replaces the scan: items becomes 30, bytes takes the first number
  // read by parse_hook_ms (0 when unreadable), and capacity the second or none.
  if (auto hook = test_hook_env("KORVELUND_TEST_BIN")) {
    size_t comma = hook->find(',');
    if (comma != std::string::npos) {
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      out.items = 30;
      out.bytes = parse_hook_ms(trim(std::string_view(*hook).substr(0, comma))).value_or(0);
      out.capacity = parse_hook_ms(trim(std::string_view(*hook).substr(comma + 1)));
      return out;
    }
  }
  for (const TrashDir& t : trashes_of_mount(drive)) {
    UniqueFd files(::open((t.dir + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd info(::open((t.dir + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files || !info) continue;
    // Only items with a matching record are counted.
    for (const std::string& name : names_in(files.get())) {
      struct stat st {};
      if (::fstatat(info.get(), (name + std::string(kInfoSuffix)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      out.items += 1;
      out.bytes += allocated_below(files.get(), name.c_str());
    }
  }
  out.disabled = !trash_possible_at(drive);
  return out;
}

std::expected<void, std::string> empty_bin(const std::string& root) {
  // root must be a mount point itself, not a folder inside one.
  if (root.empty() || mount_point_of(root) != root) return std::unexpected(hresult_text(EINVAL));
  for (const TrashDir& t : trashes_of_mount(root)) {
    UniqueFd files(::open((t.dir + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd info(::open((t.dir + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A trash without a files folder is skipped. If only info fails to open, records are simply
    // not removed.
    if (!files) {
      if (errno == ENOENT) continue;
      return std::unexpected(hresult_text(errno));
    }
    for (const std::string& name : names_in(files.get())) {
      // The first failed removal stops the whole run, and items already removed stay gone. Each
      // record goes only after its item, so a failure leaves that item and its record together.
      if (int err = remove_tree_at(files.get(), name)) return std::unexpected(hresult_text(err));
      if (info) ::unlinkat(info.get(), (name + std::string(kInfoSuffix)).c_str(), 0);
    }
    ::unlinkat(AT_FDCWD, (t.dir + "/directorysizes").c_str(), 0);
  }
  return {};
}

}  // namespace kv
