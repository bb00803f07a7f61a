#include "platform/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "platform/fs.h"

namespace kv {

std::expected<VolumeFacts, OsError> volume_facts(const std::string& path) {
  struct statvfs sv {};
  int rc;
  do rc = ::statvfs(path.c_str(), &sv);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_os_error());
  uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  VolumeFacts f;
  f.total = static_cast<uint64_t>(sv.f_blocks) * unit;
  f.free = static_cast<uint64_t>(sv.f_bavail) * unit;
  f.cluster = unit > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(unit);
  return f;
}

std::optional<FileIdentity> stat_by_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.file_id = mix_file_id(st.st_dev, st.st_ino);
  id.links = st.st_nlink == 0                                     ? 1u
             : st.st_nlink > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(st.st_nlink);
  return id;
}

}  // namespace kv
