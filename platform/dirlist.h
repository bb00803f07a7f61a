// Directory listing on descriptors: open relative to the parent, read with getdents64, statx each entry.
// Symbolic links are never followed and no other mounted file system is ever entered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Which mounted file system a directory lives on; children elsewhere are mount points.
struct FsIdentity {
  uint64_t dev = 0;
  uint64_t mnt_id = 0;
  bool has_mnt_id = false;
};

struct EntryStat {
  std::string_view name;  // raw bytes, valid during the callback only
  uint64_t size = 0;
  uint64_t alloc = 0;  // blocks x 512
  uint64_t ino = 0;
  uint64_t dev = 0;
  uint32_t nlink = 0;
  uint32_t mode = 0;
  uint32_t mtime = 0;  // Unix seconds clamped to u32
  bool is_dir = false;
  bool is_symlink = false;
  bool link_to_dir = false;  // a symbolic link whose target is a folder (the link itself is not entered)
  bool is_mount = false;     // root of another mount: listed, never entered
  int stat_errno = 0;        // non-zero: only the directory entry's type is known
};

inline constexpr size_t LIST_BUFFER_BYTES = 131072;

// One per thread, reused for every directory it lists.
struct ListBuffer {
  alignas(8) std::byte bytes[LIST_BUFFER_BYTES];
};

// Opens a scan root for listing; a link to a folder is followed here, and only here.
std::expected<UniqueFd, int> open_dir_path(const std::string& path);
// Opens the child folder `name` of an open directory without following a link.
std::expected<UniqueFd, int> open_dir_at(int parent_fd, const std::string& name);
std::expected<FsIdentity, int> fs_identity(int dir_fd);

struct PathStat {
  bool is_dir = false;
  uint32_t mtime = 0;
};
// Metadata of a whole path, following links (a scan root given as a link to a folder is that folder).
std::expected<PathStat, int> stat_follow(const std::string& path);
// Opens a folder by its whole path without following a final link (for when descriptors run out, and
// for a folder already in a tree). A path past PATH_MAX is opened component by component, following
// no link on the way.
std::expected<UniqueFd, int> open_dir_path_nofollow(const std::string& path);
// Metadata of an open folder.
std::expected<PathStat, int> stat_dir_fd(int fd);

// Inodes in use on the file system holding `path`; none when it does not count them (as btrfs).
std::optional<uint64_t> used_inodes(const std::string& path);
// Physical memory in bytes, 0 when unknown.
uint64_t physical_memory();

// Lets the calling thread yield to normal work (a nice value of 10 for this thread only).
void lower_thread_priority();

// Unix seconds clamped to the u32 range.
uint32_t clamp_mtime(int64_t secs);

// Low-level steps of list_dir, kept out of line so that the loop below is the whole hot path.
// Returns the bytes read (0 at the end) or -errno.
long read_dir_chunk(int fd, ListBuffer& buf);
// Fills `out` for `name`; false when the entry vanished since it was listed (skip it).
bool stat_entry(int dir_fd, const char* name, unsigned char d_type, const FsIdentity& home, EntryStat& out);

// Whether the folder at `path` is the root of another mount, by the same entry check as the walk's (a
// folder the walk kept unentered is either this or a link).
bool is_mount_point(const std::string& path);

// Calls fn(const EntryStat&) for every entry except "." and "..". Returns 0 when the listing ran to its
// end, otherwise the errno that stopped it (entries handed over before the failure stay handed over).
// An entry whose metadata cannot be read is still handed over (stat_errno set) and fails the listing.
template <class Fn>
int list_dir(int fd, const FsIdentity& home, ListBuffer& buf, Fn&& fn) {
  struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  int failure = 0;
  EntryStat st;
  for (;;) {
    long n = read_dir_chunk(fd, buf);
    if (n == 0) return failure;
    if (n < 0) return static_cast<int>(-n);
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf.bytes + pos);
      pos += d->reclen;
      const char* name = d->name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (!stat_entry(fd, name, d->type, home, st)) continue;
      if (st.stat_errno != 0 && failure == 0) failure = st.stat_errno;
      fn(static_cast<const EntryStat&>(st));
    }
  }
}

}  // namespace kv::platform
