// Size facts of a mounted file system (statvfs), a file's identity by name (lstat), and raw read-only
// access to the device or image file behind an NTFS volume with the volume data of its boot sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace kv {

struct VolumeFacts {
  uint64_t total = 0;    // bytes of the file system
  uint64_t free = 0;     // bytes an unprivileged user may still write: reserved blocks do not count
  uint32_t cluster = 0;  // allocation unit in bytes
  uint64_t reserved = 0;  // blocks held back for the administrator: free, yet no user may write them
};

std::expected<VolumeFacts, OsError> volume_facts(const std::string& path);

struct FileIdentity {
  uint64_t file_id = 0;  // mix_file_id of device and inode, as the scanned tree has it
  uint32_t links = 1;    // hard links, at least 1
};

// The entry itself, a symlink not followed. Any failure gives none.
std::optional<FileIdentity> stat_by_name(const std::string& path);

// A read-only descriptor of a volume's device or image file; closed when dropped.
class VolumeHandle {
 public:
  VolumeHandle() = default;
  VolumeHandle(int fd, bool direct, size_t max_read) : fd_(fd), direct_(direct), max_read_(max_read) {}
  VolumeHandle(VolumeHandle&& o) noexcept;
  VolumeHandle& operator=(VolumeHandle&& o) noexcept;
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;
  ~VolumeHandle();

  bool open() const { return fd_ >= 0; }
  bool direct() const { return direct_; }
  // One positioned read; it may return fewer bytes than asked (0 at the end of the file).
  std::expected<size_t, OsError> read_at(void* buf, size_t len, uint64_t offset);

 private:
  int fd_ = -1;
  bool direct_ = false;  // O_DIRECT: the page cache is bypassed
  size_t max_read_ = 0;  // test hook: the most one read returns; 0 means no limit
};

// The device or image file that holds the volume named by `path`: the path itself when it is a block
// device or a regular file, else the source of the ntfs-3g or ntfs3 mount whose mount point it is.
std::optional<std::string> volume_source(const std::string& path);

// "「{}」不是本機磁碟代號" when `path` names no volume, else the open's text from volume_error_text.
// With no_buffering the page cache is bypassed where the file system allows it.
std::expected<VolumeHandle, std::string> open_volume(const std::string& path, bool no_buffering);
// "無法開啟磁碟 {}：{}（錯誤碼 {}）"
std::string volume_error_text(const std::string& path, const OsError& error);

// True when `mount_point` names an NTFS volume whose boot sector this process can read.
bool ntfs_volume_readable(const std::string& mount_point);

// Zero-filled memory aligned to 4096 bytes, as reads that bypass the page cache need.
struct AlignedBuffer {
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Free> data;
  size_t size = 0;
};
// Holds at least `bytes` (rounded up to 4096). Throws std::bad_alloc when memory runs out.
AlignedBuffer aligned_buffer(size_t bytes);

// What the NTFS boot sector tells of the volume.
struct NtfsVolumeData {
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_record = 0;
  uint64_t total_clusters = 0;
  uint64_t mft_start_lcn = 0;
};
// The boot sector is the volume's first 512 bytes. None when it is not an NTFS boot sector.
std::optional<NtfsVolumeData> parse_ntfs_boot_sector(const uint8_t* sector, size_t len);
// Reads and parses the boot sector: "{} 不是 NTFS 磁碟，或讀不到它的資訊（錯誤碼 {}）" when it cannot be read
// or is no NTFS boot sector (code 0).
std::expected<NtfsVolumeData, std::string> ntfs_volume_data(VolumeHandle& handle, const std::string& path);

}  // namespace kv
