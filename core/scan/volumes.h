// Drives and volumes: the drive list from the mount table, the volume holding a path, and volume facts
// asked of one worker thread per volume under a deadline, so a hung mount never holds up the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"

namespace kv {

struct VolumeInfo {
  std::string root;    // the probed path, normalised
  std::string letter;  // volume_key of root: the mount point holding it
  std::string label;   // empty when not ready or timed out
  std::string fs;      // file-system type as mountinfo names it; empty when not ready or timed out
  std::string kind;    // drive kind text
  uint64_t total = 0;
  uint64_t free = 0;  // available to this user
  uint32_t cluster = 0;
  uint64_t reserved = 0;  // not part of the volume_info reply
  bool ready = false;      // the volume answered
  bool timed_out = false;  // no answer before the deadline: only root, letter and kind are filled
};

struct DriveEntry {
  std::string root;    // the mount point
  std::string letter;  // volume_key of root, which for a mount point is itself
  std::string kind;
};

// Absolute, without "." and ".." parts, repeated or trailing '/' ("/" stays). A relative path is taken from
// the current folder; the empty text stays empty. Purely textual: never touches the file system, so it
// cannot hang on a dead mount.
std::string normalise_path(std::string_view path);

// The live mount table, each mount point once; empty when it cannot be read.
std::vector<MountEntry> current_mounts();

// The mount point holding an absolute path. A mount point is a whole prefix of folder names, so a
// multi-byte character is never split; text that is no absolute path comes back unchanged.
std::string volume_key(std::string_view path, const std::vector<MountEntry>& mounts);
std::string volume_key(std::string_view path);

std::optional<DriveEntry> drive_of_path(std::string_view path, const std::vector<MountEntry>& mounts,
                                        const SysRoots& roots = {});
std::optional<DriveEntry> drive_of_path(std::string_view path);

// The mounted file systems a user can scan, ordered by mount point.
std::vector<DriveEntry> list_drives(const std::vector<MountEntry>& mounts, const SysRoots& roots = {});
std::vector<DriveEntry> list_drives();

// Storage kind ("hdd", "ssd", "unknown") of the drive holding the path.
std::string drive_kind(std::string_view path);

// True when `simulate` is on or the path lies on a network file system.
bool is_network_path(std::string_view path, bool simulate);
bool is_network_path(std::string_view path, bool simulate, const std::vector<MountEntry>& mounts);

// What starting a scan decides from, taken from one reading of the mount table.
struct ScanRootInfo {
  std::string root;                 // normalised
  std::optional<DriveEntry> drive;  // the mount holding the root; none when no mount holds it
  bool network = false;             // on a network file system
  bool whole_volume = false;        // the root is that mount's mount point
  std::string storage = "unknown";  // storage kind, as drive_kind gives it
};
ScanRootInfo resolve_scan_root(std::string_view path, const std::vector<MountEntry>& mounts);

// The facts of one volume, asked directly; runs on a volume worker only.
VolumeInfo volume_probe(const MountEntry& volume, const std::string& root);

// Never fails and never waits much past `timeout`: a volume that does not answer in time gives the
// timed-out record. Requests for one volume share its worker, which probes one at a time and ends
// after about a minute without requests.
VolumeInfo volume_info_with_deadline(std::string_view root, std::chrono::nanoseconds timeout);

// Test seams. An empty probe restores the real one.
using VolumeProbe = std::function<VolumeInfo(const MountEntry& volume, const std::string& root)>;
void set_volume_probe_for_tests(VolumeProbe probe);
void set_volume_worker_idle_for_tests(std::chrono::nanoseconds idle);
struct VolumeWorkerStats {
  std::vector<std::string> volumes;  // mount points with a live worker
  uint64_t started = 0;              // workers started since the process began
};
VolumeWorkerStats volume_worker_stats();

// Effective uid 0. With KORVELUND_TEST_HOOKS=1, KORVELUND_TEST_ELEVATED=0|1 decides instead.
bool process_elevated();
// Processors this process may run on; never 0.
unsigned processor_count();

}  // namespace kv
