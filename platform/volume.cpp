/*
 * Reads size figures of a mounted file system and lstat identities, and gives raw read-only access
 * to the device or image file behind an NTFS volume. open_volume resolves the path through
 * volume_source and opens it, with O_DIRECT when asked. It wraps the descriptor in a VolumeHandle
 * whose read_at may later drop O_DIRECT. ntfs_volume_data reads the first sector into an
 * aligned_buffer and parses it, and ntfs_volume_readable chains the two.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/mounts.h"

namespace kv {

std::expected<VolumeFacts, OsError> volume_facts(const std::string& path) {
  struct statvfs sv {};
  int rc;
  do rc = ::statvfs(path.c_str(), &sv);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_os_error());
  // f_blocks, f_bfree and f_bavail count f_frsize units; f_bsize is used only when a file system
  // reports f_frsize as 0.
  uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  VolumeFacts f;
  f.total = static_cast<uint64_t>(sv.f_blocks) * unit;
  f.free = static_cast<uint64_t>(sv.f_bavail) * unit;
  // Blocks free to root but not to users: 1000 free and 950 available with 4096-byte units give
  // 204800 reserved bytes.
  f.reserved = sv.f_bfree > sv.f_bavail ? static_cast<uint64_t>(sv.f_bfree - sv.f_bavail) * unit : 0;
  f.cluster = unit > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(unit);
  return f;
}

std::optional<FileIdentity> stat_by_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.file_id = mix_file_id(st.st_dev, st.st_ino);
  // A count of 0 is reported as 1, and counts beyond 32 bits are clamped to the largest uint32_t.
  id.links = st.st_nlink == 0                                     ? 1u
             : st.st_nlink > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(st.st_nlink);
  return id;
}

VolumeHandle::VolumeHandle(VolumeHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), direct_(o.direct_), max_read_(o.max_read_) {}

VolumeHandle& VolumeHandle::operator=(VolumeHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    direct_ = o.direct_;
    max_read_ = o.max_read_;
  }
  return *this;
}

VolumeHandle::~VolumeHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, OsError> VolumeHandle::read_at(void* buf, size_t len, uint64_t offset) {
  if (max_read_ != 0 && len > max_read_) len = max_read_;
  while (true) {
    const ssize_t got = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // The file system under an image may want a coarser alignment than the volume's sectors: read
    // through the page cache from here on.
    if (errno == EINVAL && direct_) {
      // O_DIRECT is cleared on the descriptor itself, so every later read uses the page cache; if
      // either fcntl fails, the EINVAL is returned.
      const int fl = ::fcntl(fd_, F_GETFL);
      if (fl >= 0 && ::fcntl(fd_, F_SETFL, fl & ~O_DIRECT) == 0) {
        direct_ = false;
        continue;
      }
    }
    return std::unexpected(last_os_error());
  }
}

namespace {

bool is_ntfs_mount_type(const std::string& type) {
  return type == "ntfs3" || type == "ntfs" || type == "fuseblk" || type == "fuse" || type == "fuse.ntfs-3g";
}

bool is_device_or_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

size_t test_max_read() {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  const char* v = std::getenv("KORVELUND_TEST_MAX_READ");
  // The cap applies only when KORVELUND_TEST_HOOKS is exactly "1"; a non-numeric value parses as
  // 0, which means no cap.
  if (!hooks || std::strcmp(hooks, "1") != 0 || !v) return 0;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
bool power_of_two(uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

std::optional<std::string> volume_source(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string point = path;
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  // A mount point is answered from the mount table alone: a stat of a dead network mount would hang.
  if (auto mounts = read_mountinfo()) {
    for (const MountEntry& m : unique_mount_points(*mounts)) {
      if (m.mount_point != point) continue;
      // A matching mount point settles the answer: another type, a bind of a subfolder (root other
      // than /) or a non-absolute source gives none, with no fallback to the path.
      if (!is_ntfs_mount_type(m.fs_type) || m.root != "/" || m.source.empty() || m.source[0] != '/') {
        return std::nullopt;
      }
      return is_device_or_file(m.source) ? std::optional<std::string>(m.source) : std::nullopt;
    }
  }
  // No mount point matched, or the table was unreadable: the path itself must then be a block
  // device or a regular file.
  if (is_device_or_file(path)) return path;
  return std::nullopt;
}

std::string volume_error_text(const std::string& path, const OsError& error) {
  std::string reason;
  // Only a few results of windows_error_code get a fixed text; the rest keep the OS message, and
  // the raw code is shown either way.
  switch (windows_error_code(error.code)) {
    case 2:
    case 3:
    case 15:
      reason = "找不到這顆磁碟";
      break;
    case 5:
      reason = "需要系統管理員身分";
      break;
    case 32:
      reason = "磁碟正被其他程式獨占使用";
      break;
    default:
      reason = error.message;
  }
  return fmt::format("無法開啟磁碟 {}：{}（錯誤碼 {}）", path, reason, error.code);
}

std::expected<VolumeHandle, std::string> open_volume(const std::string& path, bool no_buffering) {
  auto source = volume_source(path);
  if (!source) return std::unexpected(fmt::format("「{}」不是本機磁碟代號", path));
  const int base = O_RDONLY | O_CLOEXEC | O_NOATIME;
  int fd = -1;
  bool direct = false;
  // When the O_DIRECT open fails, the plain open below is tried, so no_buffering is only a
  // preference.
  if (no_buffering) {
    fd = ::open(source->c_str(), base | O_DIRECT);
    direct = fd >= 0;
  }
  if (fd < 0) fd = ::open(source->c_str(), base);
  // O_NOATIME is refused for files of other owners; it only saves a write.
  if (fd < 0 && errno == EPERM) fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(volume_error_text(path, last_os_error()));
  return VolumeHandle(fd, direct, test_max_read());
}

void AlignedBuffer::Free::operator()(uint8_t* p) const {
  std::free(p);
}

AlignedBuffer aligned_buffer(size_t bytes) {
  // Whole 4096-byte pages, at least one: 0 gives 4096 and 5000 gives 8192, as aligned_alloc wants
  // a multiple of the alignment.
  const size_t size = (std::max<size_t>(bytes, 1) + 4095) / 4096 * 4096;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, size);
  AlignedBuffer b;
  b.data.reset(p);
  b.size = size;
  return b;
}

std::optional<NtfsVolumeData> parse_ntfs_boot_sector(const uint8_t* s, size_t len) {
  if (len < 512 || std::memcmp(s + 3, "NTFS    ", 8) != 0) return std::nullopt;
  NtfsVolumeData d;
  d.bytes_per_sector = le16(s + 0x0B);
  // Above 0x80 the byte is a negative power of two: clusters larger than 128 sectors.
  const uint8_t spc = s[0x0D];
  // 0xF4 gives 1 << 12 = 4096 sectors; 0x81 to 0xE0 give 0, which fails the power-of-two check
  // below.
  const uint64_t sectors_per_cluster = spc <= 0x80 ? spc : (spc >= 0xE1 ? 1ull << (256 - spc) : 0);
  const uint64_t cluster = sectors_per_cluster * d.bytes_per_sector;
  if (!power_of_two(d.bytes_per_sector) || !power_of_two(cluster) || cluster > (1u << 31))
    return std::nullopt;
  d.bytes_per_cluster = static_cast<uint32_t>(cluster);
  // The check above keeps sectors_per_cluster nonzero; a partial cluster at the end is dropped.
  d.total_clusters = le64(s + 0x28) / sectors_per_cluster;
  d.mft_start_lcn = le64(s + 0x30);
  // A positive value counts clusters per record and a negative one gives 2^-n bytes: 0xF6 is -10,
  // giving 1024. A value of 0 or below -31 leaves 0.
  const auto per_record = static_cast<int8_t>(s[0x40]);
  uint64_t record = 0;
  if (per_record > 0)
    record = static_cast<uint64_t>(per_record) * cluster;
  else if (per_record < 0 && per_record >= -31)
    record = 1ull << -per_record;
  d.bytes_per_record = record > (1u << 31) ? 0 : static_cast<uint32_t>(record);
  return d;
}

std::expected<NtfsVolumeData, std::string> ntfs_volume_data(VolumeHandle& handle, const std::string& path) {
  AlignedBuffer buf = aligned_buffer(4096);
  size_t have = 0;
  // Each read asks for the rest of the page at the offset already reached, so short reads continue
  // where they stopped. End of file ends the loop, and the parser then refuses fewer than 512
  // bytes.
  while (have < 512) {
    auto got = handle.read_at(buf.data.get() + have, 4096 - have, have);
    if (!got)
      return std::unexpected(
          fmt::format("{} 不是 NTFS 磁碟，或讀不到它的資訊（錯誤碼 {}）", path, got.error().code));
    if (*got == 0) break;
    have += *got;
  }
  auto data = parse_ntfs_boot_sector(buf.data.get(), have);
  if (!data) return std::unexpected(fmt::format("{} 不是 NTFS 磁碟，或讀不到它的資訊（錯誤碼 {}）", path, 0));
  return *data;
}

bool ntfs_volume_readable(const std::string& mount_point) {
  auto h = open_volume(mount_point, false);
  return h && ntfs_volume_data(*h, mount_point).has_value();
}

}  // namespace kv
