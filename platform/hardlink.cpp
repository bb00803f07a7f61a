#include "platform/hardlink.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv {

namespace {

std::unexpected<LinkMergeFailure> fail(LinkMergeFailure::Kind kind, int err = 0) {
  return std::unexpected(LinkMergeFailure{kind, err});
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_inode(const struct stat& st, const OpenFileInfo& info) {
  return st.st_dev == info.dev && st.st_ino == info.ino;
}

// The state the compare saw: a change of content, size or inode changes one of these.
bool same_state(const struct stat& st, const OpenFileInfo& info, bool with_ctime) {
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return same_inode(st, info) && static_cast<uint64_t>(st.st_size) == info.size && mtime == info.mtime_ns &&
         (!with_ctime || ctime == info.ctime_ns);
}

// Links the open kept file itself (not whatever its name holds now) at `target`.
int link_open_file(const OpenedFile& keep, const std::string& target) {
  const std::string self = "/proc/self/fd/" + std::to_string(keep.file.fd());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

void after(const LinkMergeHooks& hooks, int step) {
  if (hooks.after_step) hooks.after_step(step);
}

}  // namespace

bool same_bytes(int a, int b, uint64_t size) {
  std::vector<char> x(1 << 20), y(1 << 20);
  for (uint64_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(x.size(), size - off));
    ptrdiff_t n = pread_fill(a, x.data(), want, off);
    ptrdiff_t m = pread_fill(b, y.data(), want, off);
    if (n != static_cast<ptrdiff_t>(want) || m != n || std::memcmp(x.data(), y.data(), want) != 0)
      return false;
    off += want;
  }
  char extra;
  return pread_fill(a, &extra, 1, size) == 0 && pread_fill(b, &extra, 1, size) == 0;
}

std::expected<LinkMerged, LinkMergeFailure> merge_into_hardlink(const OpenedFile& keep,
                                                                const std::string& copy,
                                                                const LinkMergeHooks& hooks) {
  // 1. The checks, on a descriptor open on the copy.
  auto opened = open_regular_file(copy);
  if (!opened) return fail(LinkMergeFailure::Open, opened.error().code);
  const OpenFileInfo& was = opened->info;
  if (was.dev == keep.info.dev && was.ino == keep.info.ino) return LinkMerged::Skipped;
  struct stat dir {};
  if (::stat(folder_of(copy).c_str(), &dir) != 0) return fail(LinkMergeFailure::Open, errno);
  if (dir.st_dev != keep.info.dev) return fail(LinkMergeFailure::OtherDevice);
  // A link has the kept file's owner and mode: merging would change who may read or change the copy.
  if (was.uid != keep.info.uid || was.gid != keep.info.gid || (was.mode & 07777) != (keep.info.mode & 07777))
    return fail(LinkMergeFailure::Owner);
  if (was.size != keep.info.size || !same_bytes(keep.file.fd(), opened->file.fd(), was.size))
    return fail(LinkMergeFailure::Differs);

  // 2. A link of the kept file under a free temporary name; link(2) never replaces a name.
  std::string temp;
  for (int n = 0;; ++n) {
    temp = copy + ".dmk-merge" + (n ? "." + std::to_string(n) : std::string());
    int err = link_open_file(keep, temp);
    if (err == 0) break;
    if (err == EXDEV) return fail(LinkMergeFailure::OtherDevice);
    if (err != EEXIST) return fail(LinkMergeFailure::Link, err);
    struct stat left {};
    // A leftover of an earlier run is a link of the kept file: take its place. Anything else is the user's.
    if (::lstat(temp.c_str(), &left) == 0 && same_inode(left, keep.info) && ::unlink(temp.c_str()) == 0) {
      --n;
      continue;
    }
    if (n >= 1000) return fail(LinkMergeFailure::Link, EEXIST);
  }
  after(hooks, 2);

  // 3. The copy's name still holds the file that was compared.
  struct stat now {};
  if (::lstat(copy.c_str(), &now) != 0 || !same_state(now, was, true)) {
    ::unlink(temp.c_str());
    return fail(LinkMergeFailure::Differs);
  }
  after(hooks, 3);

  // 4. Swap the names, then make sure the old copy did not change in between.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE) == 0) {
    after(hooks, 4);
    struct stat old_copy {};
    auto still = file_info(opened->file.fd());
    const bool unchanged = ::lstat(temp.c_str(), &old_copy) == 0 && same_inode(old_copy, was) && still &&
                           still->size == was.size && still->mtime_ns == was.mtime_ns;
    if (!unchanged) {
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE);
      ::unlink(temp.c_str());
      return fail(LinkMergeFailure::Differs);
    }
  } else if (errno == EINVAL || errno == ENOSYS) {
    // No exchange on this file system: a plain rename over the copy checked in step 3.
    if (::rename(temp.c_str(), copy.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(LinkMergeFailure::Replace, err);
    }
    after(hooks, 4);
    return LinkMerged::Merged;
  } else {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(LinkMergeFailure::Replace, err);
  }
  if (::unlink(temp.c_str()) != 0) return fail(LinkMergeFailure::Remove, errno);
  return LinkMerged::Merged;
}

}  // namespace kv
